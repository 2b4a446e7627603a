// The Settings tab against the mock shell: the model cards' states, download, delete, load,
// the automatic-load switch and the models folder.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, models } from './harness.mjs';

let h;
before(async () => (h = await launch()));
after(() => h.close());

const STORAGE = { qv_has_visited: 'true', language: 'en' };
const F16 = 1917232448;
const card = (p, variant) => p.page.locator(`.model-card[data-variant=${variant}]`);
const button = (p, variant, name) => card(p, variant).getByRole('button', { name, exact: true });

async function openSettings(answers = {}, hold = []) {
  const p = await h.open({ answers, hold, storage: STORAGE });
  await p.page.locator('button[data-tab=models]').click();
  await card(p, 'f16').waitFor();
  return p;
}

describe('model cards', () => {
  it('show first use: both files absent, sizes, Download, the switch off', async () => {
    const p = await openSettings();
    assert.deepEqual(await p.page.locator('.model-title').allTextContents(), ['PaddleOCR-VL 1.5 F16', 'PaddleOCR-VL 1.5 Q8_0']);
    assert.deepEqual(await p.page.locator('.model-size').allTextContents(), ['Size: 1.79 GB', 'Size: 1.20 GB']);
    assert.equal(await card(p, 'f16').locator('.pixel-tag').textContent(), 'Not Downloaded');
    assert.ok(await button(p, 'q8_0', 'Download').isEnabled());
    assert.equal(await p.page.getByRole('switch').getAttribute('aria-checked'), 'false');
    assert.equal(await p.page.getByText(/^Last: /).count(), 0);
    // Entering the tab asked for the list again.
    assert.equal((await p.commands()).filter((c) => c === 'list_models').length, 2);
    await p.screenshot('settings-first-use');
    await p.close();
  });

  it('show a partial file, a ready file and the active file', async () => {
    const p = await openSettings({
      list_models: models({
        f16: { partial_bytes: F16 / 2 },
        q8: { downloaded: true, path: '/m/q8.gguf', in_use: true },
      }),
      get_settings: { auto_load_model: true, last_loaded_model: 'q8_0' },
    });
    assert.equal(await card(p, 'f16').locator('.model-size').textContent(), 'Size: 1.79 GB(Downloaded: 914.2 MB / 50.0%)');
    assert.ok(await button(p, 'f16', 'Resume').isEnabled());
    assert.deepEqual(await card(p, 'q8_0').locator('.model-tags .pixel-tag').allTextContents(), ['Active', 'Ready']);
    assert.ok(await button(p, 'q8_0', 'Active').isDisabled());
    assert.ok(await button(p, 'q8_0', 'Delete').isDisabled()); // the loaded model cannot be deleted
    assert.equal(await p.page.getByText(/^Last: /).textContent(), 'Last: Q8_0');
    assert.equal(await p.page.getByRole('switch').getAttribute('aria-checked'), 'true');
    await p.screenshot('settings-partial-active');
    await p.close();
  });
});

describe('download', () => {
  it('follows the progress events, blocks other downloads and deletes, and ends on "done"', async () => {
    const p = await openSettings({ list_models: models({ q8: { downloaded: true, path: '/m/q8.gguf' } }), download_model: '/m/f16.gguf' }, ['download_model']);
    await button(p, 'f16', 'Download').click();
    const [call] = await p.waitForCall('download_model');
    assert.deepEqual(call.args, { variant: 'f16' });
    assert.ok(await button(p, 'f16', 'Downloading...').isDisabled());
    assert.ok(await button(p, 'q8_0', 'Delete').isDisabled());
    assert.ok(await button(p, 'q8_0', 'Wake QV').isEnabled());

    await p.emit('model-download-progress', { variant: 'f16', progress: 0, stage: 'connecting', downloaded: 0, total: F16 });
    await p.emit('model-download-progress', { variant: 'f16', progress: 30, stage: 'downloading', downloaded: 575169734, total: F16 });
    const progress = card(p, 'f16').getByTestId('download-progress');
    assert.equal(await progress.locator('.model-progress-line').textContent(), 'Progress: 30%548.5 MB / 1.79 GB');
    assert.equal(await progress.locator('.progress-fill').evaluate((el) => el.style.width), '30%');
    await p.screenshot('settings-downloading');

    const listsBefore = (await p.commands()).filter((c) => c === 'list_models').length;
    await p.setAnswer('list_models', models({ f16: { downloaded: true, path: '/m/f16.gguf' }, q8: { downloaded: true, path: '/m/q8.gguf' } }));
    await p.emit('model-download-progress', { variant: 'f16', progress: 100, stage: 'done', downloaded: F16, total: F16 });
    await button(p, 'f16', 'Wake QV').waitFor();
    assert.ok((await p.commands()).filter((c) => c === 'list_models').length > listsBefore);
    await p.resolve('download_model', '/m/f16.gguf');
    await p.waitForToast('>> Downloaded~');
    await p.close();
  });

  it('shows the core text when a download breaks off and frees the buttons', async () => {
    const p = await openSettings({ download_model: { __error: 'Download error: connection reset' } });
    await button(p, 'q8_0', 'Download').click();
    await p.waitForToast('!! Download failed: Download error: connection reset');
    assert.ok(await button(p, 'q8_0', 'Download').isEnabled());
    assert.ok(await button(p, 'f16', 'Download').isEnabled());
    await p.close();
  });

  // The core's events and its answer reach the page on separate paths, so an event of a
  // download can come after the page has seen the download end.
  for (const [ending, end, toast] of [
    ['breaks off', (p) => p.reject('download_model', 'Download error: connection reset'), '!! Download failed: Download error: connection reset'],
    ['is answered', (p) => p.resolve('download_model', '/m/f16.gguf'), '>> Downloaded~'],
  ]) {
    it(`ignores an event that comes after the download ${ending}`, async () => {
      const p = await openSettings({}, ['download_model']);
      await button(p, 'f16', 'Download').click();
      await p.waitForCall('download_model');
      await p.emit('model-download-progress', { variant: 'f16', progress: 0, stage: 'connecting', downloaded: 0, total: F16 });
      await end(p);
      await p.waitForToast(toast);
      await p.emit('model-download-progress', { variant: 'f16', progress: 40, stage: 'downloading', downloaded: 766892979, total: F16 });
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await p.page.getByTestId('download-progress').count(), 0);
      assert.equal(await p.page.getByRole('button', { name: 'Downloading...' }).count(), 0);
      assert.ok(await button(p, 'q8_0', 'Download').isEnabled());

      // The same variant started again follows its events as before.
      await button(p, 'f16', 'Download').click();
      await p.waitForCall('download_model', 2);
      await p.emit('model-download-progress', { variant: 'f16', progress: 40, stage: 'downloading', downloaded: 766892979, total: F16 });
      await p.page.getByTestId('download-progress').getByText('Progress: 40%').waitFor();
      await p.resolve('download_model', '/m/f16.gguf');
      await p.close();
    });
  }

  // However a download ends, the card shows what the core keeps on disk afterwards, without
  // entering the tab again: a failed first try leaves a partial file, a failed resume a larger one.
  for (const [ending, before, after, end, label, note] of [
    ['a first try breaks off', 0, 477076480, (p) => p.reject('download_model', 'Download error: connection reset'), 'Resume', '(Downloaded: 455.0 MB / 24.9%)'],
    ['a resume breaks off', 477076480, 800063488, (p) => p.reject('download_model', 'Download error: connection reset'), 'Resume', '(Downloaded: 763.0 MB / 41.7%)'],
    ['it is answered', 477076480, 0, (p) => p.resolve('download_model', '/m/f16.gguf'), 'Wake QV', null],
  ]) {
    it(`asks the core for the card's state when ${ending}`, async () => {
      const p = await openSettings({ list_models: models({ f16: { partial_bytes: before } }) }, ['download_model']);
      await button(p, 'f16', before > 0 ? 'Resume' : 'Download').click();
      await p.waitForCall('download_model');
      await p.setAnswer('list_models', after > 0 ? models({ f16: { partial_bytes: after } }) : models({ f16: { downloaded: true, path: '/m/f16.gguf' } }));
      await end(p);
      await button(p, 'f16', label).waitFor();
      const partial = card(p, 'f16').locator('.model-partial');
      if (note === null) assert.equal(await partial.count(), 0);
      else assert.equal(await partial.textContent(), note);
      await p.close();
    });
  }

  it('follows a download the core already runs when asked for it again, to its failure', async () => {
    // After a reload the page knows nothing of the running download until its next event; asking
    // for it joins that download: the call answers as the download ends, and a failure sends no
    // event, so only the call tells of it.
    const p = await openSettings({ list_models: models({ f16: { partial_bytes: 1000 } }) }, ['download_model']);
    await button(p, 'f16', 'Resume').click();
    await p.waitForCall('download_model');
    assert.ok(await button(p, 'f16', 'Downloading...').isDisabled());
    assert.ok(await button(p, 'q8_0', 'Download').isDisabled());

    await p.emit('model-download-progress', { variant: 'f16', progress: 40, stage: 'downloading', downloaded: 766892979, total: F16 });
    await card(p, 'f16').getByTestId('download-progress').getByText('Progress: 40%').waitFor();
    await p.setAnswer('list_models', models({ f16: { partial_bytes: 800063488 } }));
    await p.reject('download_model', 'Download error: connection reset');
    await p.waitForToast('!! Download failed: Download error: connection reset');
    await button(p, 'f16', 'Resume').waitFor();
    assert.equal(await card(p, 'f16').locator('.model-partial').textContent(), '(Downloaded: 763.0 MB / 41.7%)');
    assert.ok(await button(p, 'q8_0', 'Download').isEnabled());
    assert.equal((await p.commands()).filter((c) => c === 'download_model').length, 1);
    await p.close();
  });

  it('takes over a download that was running before the page was reloaded', async () => {
    const p = await openSettings({ list_models: models({ f16: { partial_bytes: 1000 } }) });
    await p.emit('model-download-progress', { variant: 'f16', progress: 12, stage: 'downloading', downloaded: 230067893, total: F16 });
    await card(p, 'f16').getByTestId('download-progress').waitFor();
    assert.ok(await button(p, 'f16', 'Downloading...').isDisabled());
    assert.ok(await button(p, 'q8_0', 'Download').isDisabled());
    assert.ok(!(await p.commands()).includes('download_model'));
    await p.close();
  });
});

describe('delete', () => {
  it('asks first; Cancel sends nothing, OK deletes, a refusal shows the core text', async () => {
    const p = await openSettings({
      list_models: models({ q8: { downloaded: true, path: '/m/q8.gguf' } }),
      'plugin:dialog|confirm': false,
      delete_model: { __error: 'Cannot delete: model is currently loaded' },
    });
    await button(p, 'q8_0', 'Delete').click();
    const [ask] = await p.waitForCall('plugin:dialog|confirm');
    assert.equal(ask.args.message, 'Delete this?');
    await p.settled();
    assert.ok(!(await p.commands()).includes('delete_model'));

    await p.setAnswer('plugin:dialog|confirm', true);
    await button(p, 'q8_0', 'Delete').click();
    await p.waitForToast('!! Delete failed: Cannot delete: model is currently loaded');

    await p.setAnswer('delete_model', null);
    await p.setAnswer('list_models', models());
    await button(p, 'q8_0', 'Delete').click();
    await button(p, 'q8_0', 'Download').waitFor();
    await p.waitForToast('>> Deleted');
    assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'delete_model').map((c) => c.args), [{ variant: 'q8_0' }, { variant: 'q8_0' }]);
    await p.close();
  });
});

describe('load', () => {
  const ready = models({ f16: { downloaded: true, path: '/m/f16.gguf' }, q8: { downloaded: true, path: '/m/q8.gguf', in_use: true } });

  it('covers the page while it loads, then records the model and opens the OCR tab', async () => {
    const p = await openSettings({ list_models: ready, load_model: true, set_last_loaded_model: null }, ['load_model']);
    await button(p, 'f16', 'Wake QV').click();
    const overlay = p.page.getByTestId('loading-overlay');
    await overlay.waitFor();
    assert.deepEqual((await p.waitForCall('load_model'))[0].args, { path: '/m/f16.gguf' });
    await p.emit('model-load-progress', { progress: 40, stage: 'loading_weights' });
    assert.equal(await overlay.locator('.loading-percent').textContent(), '40%');
    assert.equal(await overlay.locator('.loading-stage').textContent(), '[ loading_weights ]');
    // The overlay takes the clicks meant for the page.
    const top = await p.page.evaluate(() => document.elementFromPoint(550, 400).closest('[data-testid]')?.dataset.testid);
    assert.equal(top, 'loading-overlay');
    await p.screenshot('settings-loading');

    await p.setAnswer('list_models', models({ f16: { downloaded: true, path: '/m/f16.gguf', in_use: true }, q8: { downloaded: true, path: '/m/q8.gguf' } }));
    await p.setAnswer('get_model_status', true);
    await p.resolve('load_model', true);
    await p.waitForToast(">> QV: I'm ready~");
    assert.equal(await overlay.count(), 0);
    assert.equal(await p.page.locator('button[data-tab=ocr].pixel-tag-active').count(), 1);
    const after = (await p.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
    assert.deepEqual(after.slice(after.indexOf('load_model')), ['load_model', 'get_model_status', 'list_models', 'set_last_loaded_model']);
    assert.deepEqual((await p.waitForCall('set_last_loaded_model'))[0].args, { variant: 'f16' });
    await p.page.locator('button[data-tab=models]').click();
    await p.page.getByText('Last: F16').waitFor();
    await p.close();
  });

  it('lays a toast raised during the load above the overlay', async () => {
    const p = await openSettings({ list_models: ready, load_model: true }, ['load_model']);
    await button(p, 'f16', 'Wake QV').click();
    await p.page.getByTestId('loading-overlay').waitFor();
    // Any toast will do: a dropped PDF is refused with one.
    await p.drop('main', [{ name: 'a.pdf', type: 'application/pdf', base64: 'JVBERi0=' }]);
    // Checked in one step, while the toast is up.
    await p.page.waitForFunction(() => {
      const toast = document.querySelector('[role=status]');
      if (!toast || !document.querySelector('[data-testid=loading-overlay]')) return false;
      const r = toast.getBoundingClientRect();
      return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).closest('[role=status]');
    });
    await p.close();
  });

  it('shows the core text when the load fails and stays on the tab', async () => {
    const p = await openSettings({ list_models: ready, load_model: { __error: 'Failed to load model: truncated' } });
    await button(p, 'f16', 'Wake QV').click();
    await p.waitForToast('!! QV: Oops...failed to start: Failed to load model: truncated');
    assert.equal(await p.page.getByTestId('loading-overlay').count(), 0);
    assert.equal(await p.page.locator('button[data-tab=models].pixel-tag-active').count(), 1);
    assert.ok(!(await p.commands()).includes('set_last_loaded_model'));
    await p.close();
  });
});

describe('automatic load switch and folder', () => {
  it('saves the whole settings record both ways; a failed save says why and keeps the switch', async () => {
    const p = await openSettings({ get_settings: { auto_load_model: false, last_loaded_model: 'f16' }, save_settings: null });
    const sw = p.page.getByRole('switch');
    await sw.click();
    await p.waitForToast(">> QV: I'll wake up automatically~");
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await sw.click();
    await p.waitForToast('>> QV: OK, wait for your call');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'save_settings').map((c) => c.args.settings), [
      { auto_load_model: true, last_loaded_model: 'f16' },
      { auto_load_model: false, last_loaded_model: 'f16' },
    ]);

    await p.setAnswer('save_settings', { __error: 'Failed to save settings: read-only file system' });
    await sw.click();
    await p.waitForToast('!! Failed to save settings: read-only file system');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await p.close();
  });

  it('reveals the models folder, or says why it cannot', async () => {
    const p = await openSettings({ 'plugin:opener|reveal_item_in_dir': null });
    await p.page.getByRole('button', { name: 'Open Folder' }).click();
    const [reveal] = await p.waitForCall('plugin:opener|reveal_item_in_dir');
    assert.deepEqual(reveal.args, { path: '/home/user/.local/share/com.quorvane.de-ruz/models' });
    await p.setAnswer('get_models_dir_path', { __error: 'Failed to create models dir: denied' });
    await p.page.getByRole('button', { name: 'Open Folder' }).click();
    await p.waitForToast('!! Failed to open folder: Failed to create models dir: denied');
    await p.close();
  });
});
