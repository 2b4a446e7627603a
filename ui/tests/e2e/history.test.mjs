// The History tab against the mock shell: list, detail with image, delete, clear.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, PNG_1x1 } from './harness.mjs';

let h;
before(async () => (h = await launch()));
after(() => h.close());

const STORAGE = { qv_has_visited: 'true', language: 'en' };
const LIST = [
  { id: '200', timestamp: 1700000200000, task: 'Table', success: true, preview: 'Name | Age', duration_ms: 900 },
  { id: '100', timestamp: 1700000100000, task: 'Ocr', success: false, preview: '', duration_ms: null },
];
const SINGLE = {
  id: '200', timestamp: 1700000200000, task: 'Table', custom_prompt: null, success: true,
  text: 'Name | Age\n<b>Ann</b> | 3', error: null, duration_ms: 1500, image_filename: 'image.png', file_count: 1, files: [],
};
const BATCH = {
  id: '100', timestamp: 1700000100000, task: 'Ocr', custom_prompt: null, success: false, text: 'x', error: 'Some files failed',
  duration_ms: 0, image_filename: 'images/0_a.png.png', file_count: 3,
  files: [
    { name: 'a.png', file_type: 'Image', image_filename: 'images/0_a.png.png', success: true, text: 'alpha', error: null, page_count: 1 },
    { name: 'b.pdf', file_type: 'Pdf', image_filename: '', success: true, text: '[Page 1]\nbeta', error: null, page_count: 1 },
    { name: 'c.jpg', file_type: 'Image', image_filename: '', success: false, text: '', error: 'OCR failed: bad image', page_count: 1 },
  ],
};
const IMAGE = `data:image/png;base64,${PNG_1x1}`;

async function openHistory(answers = {}, hold = []) {
  const p = await h.open({ answers: { list_history: LIST, ...answers }, hold, storage: STORAGE });
  await p.page.locator('button[data-tab=history]').click();
  return p;
}

describe('history list', () => {
  it('lists the records newest first and loads only when the tab is entered', async () => {
    const p = await openHistory();
    const rows = p.page.locator('.history-row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    assert.match(await rows.nth(0).textContent(), /●Table.*Name \| Age/);
    assert.match(await rows.nth(1).textContent(), /○Text OCR.*\.\.\.$/);
    // The same tab again reloads nothing.
    await p.page.locator('button[data-tab=history]').click();
    assert.equal((await p.commands()).filter((c) => c === 'list_history').length, 1);
    await p.close();
  });

  it('shows the empty card without Clear All, and an error toast when the list fails', async () => {
    const p = await openHistory({ list_history: [] });
    await p.page.getByText('No records yet~').waitFor();
    assert.equal(await p.page.getByRole('button', { name: 'Clear All' }).count(), 0);
    await p.setAnswer('list_history', { __error: 'Failed to create history dir: denied' });
    await p.page.locator('button[data-tab=ocr]').click();
    await p.page.locator('button[data-tab=history]').click();
    await p.waitForToast('!! Failed to load');
    await p.close();
  });
});

describe('history detail', () => {
  it('opens a single-image record with its image, facts and text shown as text', async () => {
    const p = await openHistory({ get_history_detail: SINGLE, get_history_image: IMAGE });
    await p.page.locator('.history-row').first().click();
    await p.page.getByText('Duration:').waitFor();
    assert.deepEqual((await p.calls()).filter((c) => c.cmd.startsWith('get_history')).map((c) => [c.cmd, c.args.id]), [
      ['get_history_detail', '200'],
      ['get_history_image', '200'],
    ]);
    assert.equal(await p.page.locator('.history-facts').textContent(), `Task:TableTime:${await p.page.evaluate(() => new Date(1700000200000).toLocaleString())}Duration:1.50s`);
    assert.equal(await p.page.locator('.pixel-result').textContent(), 'Name | Age\n<b>Ann</b> | 3');
    assert.equal(await p.page.locator('.pixel-result b').count(), 0);
    await p.screenshot('history-detail');
    // The image opens large; a click anywhere closes it.
    await p.page.locator('.history-image-frame').click();
    await p.page.getByTestId('image-preview').waitFor();
    assert.equal(await p.page.getByTestId('image-preview').locator('img').getAttribute('alt'), 'Preview');
    await p.page.getByTestId('image-preview').click();
    assert.equal(await p.page.getByTestId('image-preview').count(), 0);
    // Back shows the list without reloading it.
    await p.page.getByRole('button', { name: '< Back' }).click();
    await p.page.locator('.history-row').first().waitFor();
    assert.equal((await p.commands()).filter((c) => c === 'list_history').length, 1);
    await p.close();
  });

  it('opens a batch record without an image: file count and one block per file', async () => {
    const p = await openHistory({ get_history_detail: BATCH, get_history_image: { __error: 'Image not found for record: 100' } });
    await p.page.locator('.history-row').nth(1).click();
    await p.page.getByText('Files:').waitFor();
    assert.equal(await p.page.locator('.history-image').count(), 0);
    assert.equal(await p.page.getByText('Duration:').count(), 0);
    const blocks = p.page.locator('.history-file');
    assert.equal(await blocks.count(), 3);
    assert.deepEqual(await blocks.allTextContents(), ['[IMG]a.png●alpha', '[PDF]b.pdf●[Page 1]\nbeta', '[IMG]c.jpg○OCR failed: bad image']);
    await p.close();
  });

  it('says so when a record has gone since the list was loaded', async () => {
    const p = await openHistory({ get_history_detail: { __error: 'History record not found: 200' } });
    await p.page.locator('.history-row').first().click();
    await p.waitForToast('!! Failed to load');
    assert.equal(await p.page.locator('.history-row').count(), 2);
    await p.close();
  });

  it('deletes without asking, then shows the reloaded list; a failed delete keeps the detail and says why', async () => {
    const p = await openHistory({ get_history_detail: SINGLE, get_history_image: IMAGE, delete_history: null });
    await p.page.locator('.history-row').first().click();
    await p.setAnswer('delete_history', { __error: 'Failed to delete record: busy' });
    await p.page.getByRole('button', { name: 'Delete' }).click();
    await p.waitForToast('!! Delete failed: Failed to delete record: busy');
    assert.ok(await p.page.getByText('Duration:').isVisible());

    await p.setAnswer('delete_history', null);
    await p.setAnswer('list_history', [LIST[1]]);
    await p.page.getByRole('button', { name: 'Delete' }).click();
    await p.waitForToast('>> Deleted');
    await p.page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    const calls = await p.calls();
    assert.ok(!calls.some((c) => c.cmd === 'plugin:dialog|confirm'));
    assert.deepEqual(calls.filter((c) => c.cmd === 'delete_history').map((c) => c.args), [{ id: '200' }, { id: '200' }]);
    await p.close();
  });
});

describe('clear all', () => {
  it('asks first: Cancel sends nothing, OK clears, a failure says why', async () => {
    const p = await openHistory({ 'plugin:dialog|confirm': false, clear_history: null });
    const clear = p.page.getByRole('button', { name: 'Clear All' });
    await clear.click();
    await p.waitForCall('plugin:dialog|confirm');
    await p.settled();
    assert.ok(!(await p.commands()).includes('clear_history'));
    assert.equal(await p.page.locator('.history-row').count(), 2);
    const [ask] = await p.waitForCall('plugin:dialog|confirm');
    assert.equal(ask.args.message, 'Clear all records?');

    await p.setAnswer('plugin:dialog|confirm', true);
    await p.setAnswer('clear_history', { __error: 'Failed to clear history: read-only' });
    await clear.click();
    await p.waitForToast('!! Failed to clear history: read-only');
    assert.equal(await p.page.locator('.history-row').count(), 2);

    await p.setAnswer('clear_history', null);
    await clear.click();
    await p.page.getByText('No records yet~').waitFor();
    await p.waitForToast('>> Cleared');
    await p.close();
  });
});
