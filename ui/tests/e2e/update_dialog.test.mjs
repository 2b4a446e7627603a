// The update dialog against the mock shell: its six views in both languages, the progress bar fed
// by channel messages, failures at each step, and the relaunch.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

const CHECK = 'plugin:updater|check';
const INSTALL = 'plugin:updater|download_and_install';
const RESTART = 'plugin:process|restart';
const UPDATE = {
  version: '0.2.0', currentVersion: '0.1.0', date: '2026-12-01T10:00:00Z', body: 'Sharper tables\nFaster PDFs', packageManaged: false,
};

const TEXTS = {
  en: {
    title: 'Software Update', checking: 'Checking for updates...', noUpdate: "You're up to date",
    available: 'New version available', current: 'Current version:', newer: 'New version:',
    notes: 'Release Notes:', install: 'Install & Restart', later: 'Later', downloading: 'Downloading update...',
    downloaded: 'Downloaded', ready: 'Ready to install', failed: 'Failed to check for updates', checkNow: 'Check for Updates',
  },
  zh: {
    title: '软件更新', checking: '正在检查更新...', noUpdate: '已是最新版本', available: '发现新版本',
    current: '当前版本:', newer: '新版本:', notes: '更新说明:', install: '安装并重启', later: '稍后',
    downloading: '正在下载更新...', downloaded: '已下载', ready: '准备安装', failed: '检查更新失败', checkNow: '检查更新',
  },
};

let h;
before(async () => (h = await launch()));
after(() => h.close());

/** A page in `language` with the welcome dialog dismissed; the update commands wait for the test. */
async function openPage(language = 'en', { hold = [CHECK, INSTALL, RESTART], answers = {} } = {}) {
  const p = await h.open({ storage: { qv_has_visited: 'true', language }, hold, answers });
  p.console = [];
  p.page.on('console', (m) => m.type() === 'error' && p.console.push(m.text()));
  return p;
}

async function openDialog(p) {
  await p.page.getByTestId('version-button').click();
  await p.page.getByTestId('update-dialog').waitFor();
  return p.page.getByRole('dialog');
}

const status = (dialog) => dialog.getAttribute('data-status');
const waitStatus = (dialog, s) => dialog.page().waitForSelector(`[role=dialog][data-status=${s}]`);
const buttons = async (dialog) => (await dialog.locator('.update-body button').allTextContents()).map((b) => b.trim());

/** The channel id the page passed with its n-th download-and-install call (1-based). */
async function channelOf(p, n) {
  const calls = await p.waitForCall(INSTALL, n);
  return calls[n - 1].args.onEvent;
}

/** An English page whose dialog found UPDATE and started its download; the call is held. */
async function startDownload() {
  const p = await openPage('en', { hold: [INSTALL], answers: { [CHECK]: UPDATE } });
  const dialog = await openDialog(p);
  await waitStatus(dialog, 'available');
  await dialog.getByRole('button', { name: 'Install & Restart' }).click();
  return { p, dialog, id: await channelOf(p, 1) };
}

async function progressLine(dialog) {
  return [await dialog.getByTestId('update-percent').textContent(), await dialog.getByTestId('update-bytes').textContent()];
}

describe('update dialog', () => {
  for (const language of ['en', 'zh']) {
    it(`walks through all six views in ${language}`, async () => {
      const T = TEXTS[language];
      const p = await openPage(language);
      const dialog = await openDialog(p);

      assert.equal(await status(dialog), 'checking');
      assert.equal(await dialog.locator('h2').textContent(), T.title);
      assert.ok(await dialog.getByText(T.checking).isVisible());
      assert.ok(await dialog.getByTestId('update-spinner').isVisible());
      assert.deepEqual(await buttons(dialog), []);
      await p.screenshot(`update-checking-${language}`);

      await p.reject(CHECK, 'Failed to fetch the update manifest: HTTP 404');
      await waitStatus(dialog, 'error');
      assert.ok(await dialog.getByText(T.failed).isVisible());
      assert.equal(await dialog.getByTestId('update-error').textContent(), 'Failed to fetch the update manifest: HTTP 404');
      assert.deepEqual(await buttons(dialog), [T.later, T.checkNow]);
      await p.screenshot(`update-error-${language}`);

      await dialog.getByRole('button', { name: T.checkNow }).click();
      await waitStatus(dialog, 'checking');
      assert.equal(await dialog.getByTestId('update-error').count(), 0);
      await p.resolve(CHECK, null);
      await waitStatus(dialog, 'noUpdate');
      assert.ok(await dialog.getByText('✓').isVisible());
      assert.ok(await dialog.getByText(T.noUpdate).isVisible());
      assert.deepEqual(await buttons(dialog), [T.later]);
      await p.screenshot(`update-none-${language}`);
      await dialog.getByRole('button', { name: T.later }).click();
      assert.equal(await p.page.getByTestId('update-dialog').count(), 0);

      const again = await openDialog(p);
      await p.resolve(CHECK, UPDATE);
      await waitStatus(again, 'available');
      assert.ok(await again.getByText(T.available).isVisible());
      assert.ok(await again.getByText(T.current).isVisible());
      assert.ok(await again.getByText(T.newer).isVisible());
      assert.equal(await again.getByTestId('update-current').textContent(), '0.1.0');
      assert.equal(await again.getByTestId('update-new').textContent(), '0.2.0');
      assert.ok(await again.getByText(T.notes).isVisible());
      assert.equal(await again.locator('.update-notes').innerText(), 'Sharper tables\nFaster PDFs');
      assert.deepEqual(await buttons(again), [T.later, T.install]);
      await p.screenshot(`update-available-${language}`);

      await again.getByRole('button', { name: T.install }).click();
      await waitStatus(again, 'downloading');
      assert.ok(await again.getByText(T.downloading).isVisible());
      assert.deepEqual(await buttons(again), []);
      const id = await channelOf(p, 1);
      await p.channel(id, { event: 'Started', data: { contentLength: 2 * 1048576 } });
      await p.channel(id, { event: 'Progress', data: { chunkLength: 1048576 } });
      assert.deepEqual(await progressLine(again), [`${T.downloaded}: 50%`, '1.0 MB / 2.0 MB']);
      await p.screenshot(`update-downloading-${language}`);

      await p.resolve(INSTALL, null);
      await waitStatus(again, 'ready');
      assert.ok(await again.getByText(T.ready).isVisible());
      assert.deepEqual(await buttons(again), [T.install]);
      await p.screenshot(`update-ready-${language}`);
      await again.getByRole('button', { name: T.install }).click();
      await p.waitForCall(RESTART);
      assert.deepEqual(
        (await p.commands()).filter((c) => c.startsWith('plugin:updater') || c.startsWith('plugin:process')),
        [CHECK, CHECK, CHECK, INSTALL, RESTART],
      );
      assert.deepEqual(h.errors, []);
      await p.close();
    });
  }

  it('fills the bar from the channel, chunk by chunk, and waits for the call after Finished', async () => {
    const { p, dialog, id } = await startDownload();
    assert.deepEqual(await progressLine(dialog), ['Downloaded: 0%', '0 B / 0 B']);
    await p.channel(id, { event: 'Started', data: { contentLength: 1024 } });
    const seen = [];
    for (let i = 0; i < 4; i++) {
      await p.channel(id, { event: 'Progress', data: { chunkLength: 256 } });
      seen.push(await progressLine(dialog));
    }
    assert.deepEqual(seen, [
      ['Downloaded: 25%', '256 B / 1.0 KB'],
      ['Downloaded: 50%', '512 B / 1.0 KB'],
      ['Downloaded: 75%', '768 B / 1.0 KB'],
      ['Downloaded: 100%', '1.0 KB / 1.0 KB'],
    ]);
    // The fill reaches the whole track once its 300 ms transition has run.
    await p.page.waitForFunction(() => {
      const track = document.querySelector('[data-testid=update-bar]');
      return track.firstElementChild.getBoundingClientRect().width >= track.clientWidth - 0.5;
    });
    await p.channel(id, { event: 'Finished' });
    await p.channel(id, { event: 'Unknown', data: {} });
    await p.settled();
    assert.equal(await status(dialog), 'downloading');
    await p.resolve(INSTALL, null);
    await waitStatus(dialog, 'ready');
    await p.close();
  });

  it('keeps the percent at 0 without an announced size, and starts a second download from zero', async () => {
    let { p, dialog, id } = await startDownload();
    await p.channel(id, { event: 'Started', data: {} });
    await p.channel(id, { event: 'Progress', data: { chunkLength: 300 } });
    await p.channel(id, { event: 'Progress', data: { chunkLength: 212 } });
    assert.deepEqual(await progressLine(dialog), ['Downloaded: 0%', '512 B / 0 B']);

    // Half way through the next one, the download breaks off.
    await p.reject(INSTALL, 'Failed to download the update: transfer closed with 1024 bytes remaining');
    await waitStatus(dialog, 'error');
    assert.equal(
      await dialog.getByTestId('update-error').textContent(),
      'Failed to download the update: transfer closed with 1024 bytes remaining',
    );
    assert.ok(await dialog.getByText('Failed to download the update', { exact: true }).isVisible());
    assert.ok(p.console.some((m) => m.startsWith('Download failed:')), p.console.join('\n'));

    await dialog.getByRole('button', { name: 'Check for Updates' }).click();
    await waitStatus(dialog, 'available');
    await dialog.getByRole('button', { name: 'Install & Restart' }).click();
    id = await channelOf(p, 2);
    assert.deepEqual(await progressLine(dialog), ['Downloaded: 0%', '0 B / 0 B']);
    await p.channel(id, { event: 'Started', data: { contentLength: 2048 } });
    await p.channel(id, { event: 'Progress', data: { chunkLength: 1024 } });
    assert.deepEqual(await progressLine(dialog), ['Downloaded: 50%', '1.0 KB / 2.0 KB']);
    await p.close();
  });

  it('shows no notes box for a release without notes', async () => {
    const p = await openPage('en', { hold: [], answers: { [CHECK]: { ...UPDATE, body: '' } } });
    const dialog = await openDialog(p);
    await waitStatus(dialog, 'available');
    assert.equal(await dialog.getByTestId('update-notes').count(), 0);
    assert.equal(await dialog.getByText('Release Notes:').count(), 0);
    // Clicks inside the panel keep the dialog; Later closes it.
    await dialog.getByTestId('update-new').click();
    await dialog.getByRole('button', { name: 'Later' }).click();
    assert.equal(await p.page.getByTestId('update-dialog').count(), 0);
    await p.close();
  });

  it('reports a failed check and a failed relaunch in the error view, with the console line', async () => {
    const p = await openPage('en', {
      hold: [],
      answers: { [CHECK]: { __error: 'The update manifest address is not https: http://x' }, [INSTALL]: null, [RESTART]: { __error: 'Failed to restart: No such file' } },
    });
    let dialog = await openDialog(p);
    await waitStatus(dialog, 'error');
    assert.equal(await dialog.getByTestId('update-error').textContent(), 'The update manifest address is not https: http://x');
    assert.ok(p.console.some((m) => m.startsWith('Update check failed:')), p.console.join('\n'));
    await dialog.locator('.close-x').click();

    await p.setAnswer(CHECK, UPDATE);
    dialog = await openDialog(p);
    await waitStatus(dialog, 'available');
    await dialog.getByRole('button', { name: 'Install & Restart' }).click();
    await waitStatus(dialog, 'ready');
    await dialog.getByRole('button', { name: 'Install & Restart' }).click();
    await waitStatus(dialog, 'error');
    assert.ok(await dialog.getByText('Failed to restart', { exact: true }).isVisible());
    assert.equal(await dialog.getByTestId('update-error').textContent(), 'Failed to restart: No such file');
    assert.ok(p.console.some((m) => m.startsWith('Relaunch failed:')), p.console.join('\n'));
    await p.close();
  });

  // A failed download-and-install is headed by the step that failed, told by the channel's
  // messages that came before the failure; an installation that only the system's package manager
  // may replace (the check says so) is no failure to retry, and is told in the page's language.
  const CONNECTING = { event: 'Connecting' };
  const STARTED = { event: 'Started', data: { contentLength: 1024 } };
  const CHUNK = { event: 'Progress', data: { chunkLength: 512 } };
  const FINISHED = { event: 'Finished' };
  const MANAGED = "The system's package manager updates this installation: /usr/bin/kovi is not writable by this user";
  for (const c of [
    { what: 'a download that breaks off', messages: [CONNECTING, STARTED, CHUNK], error: 'Failed to download the update: transfer closed',
      heading: 'Failed to download the update', buttons: ['Later', 'Check for Updates'] },
    { what: 'a download that fails before its first byte', messages: [CONNECTING], error: 'Failed to download the update: HTTP 404',
      heading: 'Failed to download the update', buttons: ['Later', 'Check for Updates'] },
    { what: 'a download that fails before its first byte, in Chinese', language: 'zh', messages: [CONNECTING],
      error: 'Failed to download the update: HTTP 404', heading: '下载更新失败', buttons: ['稍后', '检查更新'] },
    { what: 'a package whose signature is refused', messages: [CONNECTING, STARTED, CHUNK, CHUNK, FINISHED],
      error: 'Update signature check failed: the signature was made by another key', heading: 'Failed to install the update',
      buttons: ['Later', 'Check for Updates'] },
    { what: 'an install refused before the download', messages: [], error: 'Update refused: the package has no signature',
      heading: 'Failed to install the update', buttons: ['Later', 'Check for Updates'] },
    { what: "an installation the system's package manager updates", language: 'zh', update: { ...UPDATE, packageManaged: true },
      messages: [], error: MANAGED, status: 'managed', heading: '由系统的软件包管理器更新', buttons: ['稍后'] },
  ]) {
    it(`tells ${c.what} as what it is`, async () => {
      const T = TEXTS[c.language ?? 'en'];
      const p = await openPage(c.language ?? 'en', { hold: [INSTALL], answers: { [CHECK]: c.update ?? UPDATE } });
      const dialog = await openDialog(p);
      await waitStatus(dialog, 'available');
      await dialog.getByRole('button', { name: T.install }).click();
      const id = await channelOf(p, 1);
      for (const m of c.messages) await p.channel(id, m);
      await p.reject(INSTALL, c.error);
      await waitStatus(dialog, c.status ?? 'error');
      assert.ok(await dialog.getByText(c.heading, { exact: true }).isVisible());
      assert.equal(await dialog.getByText(T.failed).count(), 0);
      assert.deepEqual(await buttons(dialog), c.buttons);
      if (c.status === 'managed') {
        // The shell's English words stay out of the page's own language.
        assert.equal(await dialog.getByTestId('update-error').count(), 0);
        assert.ok(!(await dialog.innerText()).includes('package manager updates'));
        await p.screenshot('update-package-managed-zh');
        await dialog.getByRole('button', { name: T.later }).click();
        assert.equal(await p.page.getByTestId('update-dialog').count(), 0);
      } else {
        assert.equal(await dialog.getByTestId('update-error').textContent(), c.error);
      }
      await p.close();
    });
  }

  it('drops the answer of a check that was still running when the dialog closed', async () => {
    const p = await openPage('en', { hold: [CHECK] });
    let dialog = await openDialog(p);
    await p.waitForCall(CHECK, 1);
    await p.page.mouse.click(5, 400);
    assert.equal(await p.page.getByTestId('update-dialog').count(), 0);

    dialog = await openDialog(p);
    await p.waitForCall(CHECK, 2);
    await p.resolve(CHECK, UPDATE); // the first dialog's check
    await p.settled();
    assert.equal(await status(dialog), 'checking');
    await p.resolve(CHECK, null);
    await waitStatus(dialog, 'noUpdate');
    await p.close();
  });
});
