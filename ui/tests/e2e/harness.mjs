// Page-test harness: serves the built page (ui/dist) on 127.0.0.1, drives it in Debian's chromium
// through playwright-core, and stands in for the desktop shell with a mock of the "kovi" message
// handler that logs every call and answers from a table the test controls.
//
//   const h = await launch();                       // once per test file
//   const p = await h.open({ answers, hold, storage });
//   await p.waitForCall('get_settings');
//   await p.resolve('load_model', true);            // answers a held call
//   await p.emit('model-load-progress', { progress: 40, stage: 'loading_weights' });
//   await p.screenshot('startup-zh');               // into $KOVI_UI_ARTIFACTS
//   await h.close();

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.KOVI_UI_DIST || path.resolve(here, '../../dist');
export const ARTIFACTS = process.env.KOVI_UI_ARTIFACTS || path.resolve(here, '../../../build/artifacts/ui');
const CHROMIUM = process.env.KOVI_CHROMIUM || '/usr/bin/chromium';

// How long a wait for something that takes a moment on an idle machine may last before the test
// fails (ms): long enough for a machine whose every core is taken by other work (a load of 20 on 8
// cores). Every wait ends as soon as its condition holds; this only bounds one that never does.
export const DEADLINE = 120000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

/** The two model records `list_models` answers on a machine with nothing downloaded. */
export function models({ f16 = {}, q8 = {} } = {}) {
  return [
    {
      variant: 'f16', filename: 'PaddleOCR-VL-1.5-F16.gguf', size_bytes: 1917232448, downloaded: false,
      path: null, partial_bytes: 0, in_use: false, ...f16,
    },
    {
      variant: 'q8_0', filename: 'PaddleOCR-VL-1.5-Q8_0.gguf', size_bytes: 1285234336, downloaded: false,
      path: null, partial_bytes: 0, in_use: false, ...q8,
    },
  ];
}

/** Answers of a fresh installation; a test overrides what it needs. */
export const DEFAULT_ANSWERS = {
  'plugin:app|version': '0.1.0',
  get_model_status: false,
  list_models: models(),
  get_settings: { auto_load_model: false, last_loaded_model: null },
  list_history: [],
  get_models_dir_path: '/home/user/.local/share/com.quorvane.de-ruz/models',
};

function serve(root) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.resolve(root, '.' + rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs in the page before its own script. Answers are looked up by command name: a value, or
// {__error: text} to reject; a command in `hold` waits until the test resolves or rejects it.
// Event subscriptions get ids 1, 2, ... An unknown command is rejected the way the shell does.
function installMock({ answers, hold, storage }) {
  if (storage && !sessionStorage.getItem('__mock_seeded')) {
    localStorage.clear();
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    sessionStorage.setItem('__mock_seeded', '1');
  }
  const mock = {
    calls: [],
    answers: { ...answers },
    hold: new Set(hold),
    pending: [],
    nextListenId: 1,
  };
  window.__mock = mock;
  const answer = (cmd) => {
    if (cmd === 'plugin:event|listen') return Promise.resolve(mock.nextListenId++);
    if (cmd === 'plugin:event|unlisten') return Promise.resolve(null);
    if (!(cmd in mock.answers)) return Promise.reject(`Command ${cmd} not found`);
    const a = mock.answers[cmd];
    if (a && typeof a === 'object' && '__error' in a) return Promise.reject(a.__error);
    return Promise.resolve(structuredClone(a));
  };
  window.webkit = {
    messageHandlers: {
      kovi: {
        postMessage(message) {
          const { cmd, args } = message;
          mock.calls.push({ cmd, args: structuredClone(args ?? {}) });
          if (mock.hold.has(cmd)) {
            return new Promise((resolve, reject) => mock.pending.push({ cmd, resolve, reject }));
          }
          return answer(cmd);
        },
      },
    },
  };
}

class MockPage {
  constructor(context, page) {
    this.context = context;
    this.page = page;
  }

  /** Every call so far, in order: [{cmd, args}]. */
  calls() {
    return this.page.evaluate(() => window.__mock.calls);
  }

  async commands() {
    return (await this.calls()).map((c) => c.cmd);
  }

  /** Waits until `cmd` has been called `count` times; answers its calls. */
  async waitForCall(cmd, count = 1, timeout = DEADLINE) {
    await this.page.waitForFunction(
      ([c, n]) => window.__mock.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count],
      { timeout },
    );
    return (await this.calls()).filter((c) => c.cmd === cmd);
  }

  /** Sets the answer of later calls of `cmd`; {__error: text} makes them fail. */
  setAnswer(cmd, value) {
    return this.page.evaluate(([c, v]) => (window.__mock.answers[c] = v), [cmd, value]);
  }

  /** Holds (true) or releases (false) later calls of `cmd`. */
  hold(cmd, on = true) {
    return this.page.evaluate(([c, o]) => (o ? window.__mock.hold.add(c) : window.__mock.hold.delete(c)), [cmd, on]);
  }

  /** Answers the oldest held call of `cmd` with `value` (waiting for it to arrive). */
  async resolve(cmd, value = null) {
    await this.page.waitForFunction((c) => window.__mock.pending.some((p) => p.cmd === c), cmd, { timeout: DEADLINE });
    await this.page.evaluate(([c, v]) => {
      const i = window.__mock.pending.findIndex((p) => p.cmd === c);
      window.__mock.pending.splice(i, 1)[0].resolve(v);
    }, [cmd, value]);
  }

  /** Fails the oldest held call of `cmd` with the text `error`. */
  async reject(cmd, error) {
    await this.page.waitForFunction((c) => window.__mock.pending.some((p) => p.cmd === c), cmd, { timeout: DEADLINE });
    await this.page.evaluate(([c, e]) => {
      const i = window.__mock.pending.findIndex((p) => p.cmd === c);
      window.__mock.pending.splice(i, 1)[0].reject(e);
    }, [cmd, error]);
  }

  /** Pushes a shell event to the page, as the shell does. */
  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__KOVI_BRIDGE__.emit(n, p), [name, payload]);
  }

  /** Sends a message on a channel the page opened (such as the update download's). */
  channel(id, message) {
    return this.page.evaluate(([i, m]) => window.__KOVI_BRIDGE__.channel(i, m), [id, message]);
  }

  /** Waits until `listen` subscriptions for every name are in place. */
  async waitForListeners(names) {
    for (const n of names) {
      await this.page.waitForFunction(
        (name) => window.__mock.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args.event === name),
        n,
        { timeout: DEADLINE },
      );
    }
    // The subscription is in place once the page has seen the listen answer.
    await this.settled();
  }

  /**
   * Waits until the page has done what the answers given so far make it do: the mock answers at
   * once, so the page's handling has run, and what it shows has been drawn, by the second frame
   * after. For checks that something did not happen; not with `stopTimers`, whose page runs no timer.
   */
  settled() {
    return this.page.evaluate(
      () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))),
    );
  }

  /** Drops `files` ([{name, type, base64}]) onto `selector` with real drag events. */
  async drop(selector, files) {
    await this.page.evaluate(
      ([sel, fs]) => {
        const target = document.querySelector(sel);
        const dt = new DataTransfer();
        for (const f of fs) {
          const raw = atob(f.base64);
          const bytes = new Uint8Array(raw.length);
          for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
          dt.items.add(new File([bytes], f.name, { type: f.type }));
        }
        const r = target.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, dataTransfer: dt, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
        target.dispatchEvent(new DragEvent('dragenter', at));
        target.dispatchEvent(new DragEvent('dragover', at));
        target.dispatchEvent(new DragEvent('drop', at));
      },
      [selector, files],
    );
  }

  /**
   * Waits until the toast reads exactly `text` (">> " or "!! " included); answers its class list.
   * Waiting on the text itself keeps a check within the toast's 2 s on a slow machine.
   */
  async waitForToast(text, timeout = DEADLINE) {
    const handle = await this.page.waitForFunction(
      (t) => {
        const el = document.querySelector('[role=status]');
        return el && el.textContent === t ? el.className : null;
      },
      text,
      { timeout },
    );
    return handle.jsonValue();
  }

  /** The local storage of the page. */
  storage() {
    return this.page.evaluate(() => ({ ...localStorage }));
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  }

  close() {
    return this.context.close();
  }
}

/** A 1x1 PNG, for drops and pastes. */
export const PNG_1x1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

export async function launch() {
  if (!fs.existsSync(path.join(DIST, 'index.html'))) {
    throw new Error(`${DIST}/index.html is missing: build the page first (scripts/build)`);
  }
  const server = await serve(DIST);
  const base = `http://127.0.0.1:${server.address().port}/`;
  // playwright starts chromium with a fresh temporary user-data dir of its own and removes it on
  // close; each page then gets a fresh browser context, so no storage leaks between tests.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: DEADLINE,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const errors = [];

  return {
    base,
    errors,
    /**
     * A new page with empty storage (or `storage`), the mock installed, loaded and rendered.
     * `answers` override DEFAULT_ANSWERS; `hold` lists commands whose calls wait for the test;
     * `stopTimers` stops the page's clock before it loads.
     */
    async open({ answers = {}, hold = [], storage = {}, waitForRoot = true, stopTimers = false } = {}) {
      const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
      context.setDefaultTimeout(DEADLINE);
      const page = await context.newPage();
      // With stopTimers the page's timers never fire (a toast stays up) however slow the machine.
      if (stopTimers) {
        const now = Date.now();
        await page.clock.install({ time: now });
        await page.clock.pauseAt(now + 1000);
      }
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.addInitScript(installMock, { answers: { ...DEFAULT_ANSWERS, ...answers }, hold, storage });
      await page.goto(base);
      if (waitForRoot) await page.waitForSelector('main.app-root');
      return new MockPage(context, page);
    },
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}
