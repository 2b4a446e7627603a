// The page's start-up against the mock shell: request order, automatic load, welcome dialog.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, models } from './harness.mjs';

const EVENTS = ['model-load-progress', 'ocr-progress', 'model-download-progress', 'batch-file-progress'];
const VISITED = { qv_has_visited: 'true' };
let h;
before(async () => (h = await launch()));
after(() => h.close());

const toast = (p) => p.page.locator('[role=status]');

describe('start-up', () => {
  it('sends its requests in order and shows the first screen', async () => {
    const p = await h.open({ hold: ['plugin:app|version'] });
    await p.waitForListeners(EVENTS);
    const calls = await p.calls();
    assert.deepEqual(
      calls.map((c) => (c.cmd === 'plugin:event|listen' ? `listen ${c.args.event}` : c.cmd)),
      ['plugin:app|version', 'get_model_status', 'list_models', 'get_settings', ...EVENTS.map((e) => `listen ${e}`)],
    );
    // Before the version arrives the button shows "...", the OCR tab is shown, the welcome is up.
    const version = p.page.getByTestId('version-button');
    assert.equal(await version.textContent(), 'v... ↑');
    assert.equal(await p.page.locator('button[data-tab=ocr]').getAttribute('class'), 'pixel-tag pixel-tag-active text-xs');
    assert.ok(await p.page.getByTestId('welcome-dialog').isVisible());
    await p.resolve('plugin:app|version', '0.1.0');
    await p.page.waitForFunction(() => document.querySelector('[data-testid=version-button]').textContent === 'v0.1.0 ↑');
    await p.close();
  });

  it('keeps "..." and the rest of the page when the shell cannot say its version', async () => {
    const p = await h.open({ answers: { 'plugin:app|version': { __error: 'no version' } }, storage: VISITED });
    await p.waitForListeners(EVENTS);
    assert.equal(await p.page.getByTestId('version-button').textContent(), 'v... ↑');
    await p.close();
  });
});

describe('automatic load', () => {
  const downloaded = models({ q8: { downloaded: true, path: '/models/q8.gguf' } });
  const autoOn = { auto_load_model: true, last_loaded_model: 'q8_0' };

  it('loads the last model without the overlay and says so', async () => {
    const p = await h.open({
      answers: { get_settings: autoOn, list_models: downloaded, load_model: true },
      hold: ['load_model'],
      storage: VISITED,
    });
    const [load] = await p.waitForCall('load_model');
    assert.deepEqual(load.args, { path: '/models/q8.gguf' });
    assert.equal((await p.waitForCall('list_models', 2)).length, 2);
    await p.waitForListeners(EVENTS);
    await p.emit('model-load-progress', { progress: 40, stage: 'loading_weights' });
    assert.equal(await p.page.getByTestId('loading-overlay').count(), 0);
    await p.setAnswer('get_model_status', true);
    await p.resolve('load_model', true);
    assert.match(await p.waitForToast('>> QV: 我准备好啦~'), /pixel-toast-success/);
    const after = await p.commands();
    assert.deepEqual(after.slice(after.indexOf('load_model') + 1).filter((c) => !c.startsWith('plugin:')), [
      'get_model_status',
      'list_models',
    ]);
    assert.equal(await p.page.locator('button[data-tab=ocr].pixel-tag-active').count(), 1);
    await p.close();
  });

  it('shows the core error in an error toast when the load fails', async () => {
    const p = await h.open({
      answers: { get_settings: autoOn, list_models: downloaded },
      hold: ['load_model'],
      storage: { ...VISITED, language: 'en' },
    });
    await p.reject('load_model', 'Failed to load model: truncated file');
    assert.match(await p.waitForToast('!! QV: Oops...failed to start: Failed to load model: truncated file'), /pixel-toast-error/);
    await p.close();
  });

  for (const [name, settings, list] of [
    ['off', { auto_load_model: false, last_loaded_model: 'q8_0' }, downloaded],
    ['on without a last model', { auto_load_model: true, last_loaded_model: null }, downloaded],
    ['on with a variant not downloaded', { auto_load_model: true, last_loaded_model: 'f16' }, downloaded],
  ]) {
    it(`does nothing when ${name}`, async () => {
      const p = await h.open({ answers: { get_settings: settings, list_models: list }, storage: VISITED });
      await p.waitForListeners(EVENTS);
      await p.settled();
      const cmds = await p.commands();
      assert.ok(!cmds.includes('load_model'), cmds.join());
      assert.equal(await toast(p).count(), 0);
      await p.close();
    });
  }
});

describe('welcome dialog', () => {
  it('shows on the first visit only and stores exactly "true" when dismissed', async () => {
    const p = await h.open();
    const dialog = p.page.getByTestId('welcome-dialog');
    await dialog.waitFor();
    // A click on the backdrop does nothing.
    await p.page.mouse.click(5, 5);
    assert.ok(await dialog.isVisible());
    await p.page.getByRole('button', { name: '开始使用' }).click();
    assert.equal(await dialog.count(), 0);
    assert.equal((await p.storage()).qv_has_visited, 'true');
    await p.page.reload();
    await p.page.waitForSelector('main.app-root');
    await p.waitForListeners(EVENTS);
    assert.equal(await dialog.count(), 0);
    await p.close();
  });

  it('stays away when any value is stored', async () => {
    const p = await h.open({ storage: { qv_has_visited: 'yes' } });
    await p.waitForListeners(EVENTS);
    assert.equal(await p.page.getByTestId('welcome-dialog').count(), 0);
    await p.close();
  });
});
