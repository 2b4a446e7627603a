// The API tab against the mock shell: fixed texts, endpoint copy, guide link.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

let h;
before(async () => (h = await launch()));
after(() => h.close());

const ENDPOINT = 'http://127.0.0.1:18182/mcp';
const GUIDE = 'http://127.0.0.1:18182/api/agents.md';

async function openApi(answers = {}, language = 'en') {
  const p = await h.open({ answers, storage: { qv_has_visited: 'true', language } });
  await p.page.locator('button[data-tab=mcp]').click();
  await p.page.getByTestId('endpoint').waitFor();
  return p;
}

describe('API page', () => {
  it('shows the server address, tools and example, the same in both languages', async () => {
    const p = await openApi();
    assert.ok(await p.page.getByText('● RUNNING').isVisible());
    assert.ok(await p.page.getByText('Port: 18182').isVisible());
    assert.equal(await p.page.getByTestId('endpoint').textContent(), ENDPOINT);
    assert.deepEqual(await p.page.locator('.api-tool code').allTextContents(), ['load_model', 'ocr_file', 'ocr_base64', 'get_status']);
    const example = await p.page.locator('pre').textContent();
    assert.equal(example.split('\n').length, 14);
    assert.equal(example.split('\n')[0], `curl -X POST ${ENDPOINT} \\`);
    const body = example.slice(example.indexOf("'") + 1, example.lastIndexOf("'"));
    assert.deepEqual(JSON.parse(body), {
      jsonrpc: '2.0', id: 1, method: 'tools/call',
      params: { name: 'ocr_file', arguments: { image_path: '/path/to/image.png', task: 'ocr' } },
    });
    await p.page.getByTestId('language-toggle').click();
    assert.ok(await p.page.getByText('端口: 18182').isVisible());
    assert.equal(await p.page.locator('pre').textContent(), example);
    await p.close();
  });

  it('copies exactly the endpoint; a failing clipboard says so', async () => {
    const p = await openApi({ 'plugin:clipboard-manager|write_text': null });
    await p.page.getByRole('button', { name: 'Copy Endpoint' }).click();
    const [write] = await p.waitForCall('plugin:clipboard-manager|write_text');
    assert.deepEqual(write.args, { text: ENDPOINT });
    await p.waitForToast('>> Copied');
    await p.setAnswer('plugin:clipboard-manager|write_text', { __error: 'clipboard unavailable' });
    await p.page.getByRole('button', { name: 'Copy Endpoint' }).click();
    await p.waitForToast('!! Copy failed: clipboard unavailable');
    await p.close();
  });

  it('opens the guide in the browser and stays on the page', async () => {
    const p = await openApi({ 'plugin:opener|open_url': null });
    const link = p.page.getByRole('link', { name: GUIDE });
    assert.equal(await link.getAttribute('target'), '_blank');
    await link.click();
    const [open] = await p.waitForCall('plugin:opener|open_url');
    assert.deepEqual(open.args, { url: GUIDE });
    assert.equal(p.page.context().pages().length, 1);
    assert.ok(await p.page.getByTestId('endpoint').isVisible());
    await p.close();
  });
});
