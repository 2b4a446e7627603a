// The page frame against the mock shell: languages, overlays and their stacking, drops and pastes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, PNG_1x1 } from './harness.mjs';

const VISITED = { qv_has_visited: 'true' };
let h;
before(async () => (h = await launch()));
after(() => h.close());

const CJK = /[\u3000-\u30ff\u4e00-\u9fff\uff00-\uffef]/;

/** Every piece of text a user can see, one entry per text node. */
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (text && el.checkVisibility()) out.push(text);
    }
    for (const el of document.querySelectorAll('[title], img[alt]')) out.push(el.title || el.alt);
    return out;
  });
}

describe('languages', () => {
  it('starts in Chinese and switches every text to English and back', async () => {
    const p = await h.open();
    await p.page.getByTestId('welcome-dialog').waitFor();
    const toggle = p.page.getByTestId('language-toggle');
    assert.equal(await toggle.textContent(), 'EN');
    assert.ok((await visibleTexts(p.page)).some((t) => t.includes('你好，我是 QV')));
    await p.screenshot('welcome-zh');

    await p.page.getByTestId('welcome-dialog').getByRole('button', { name: 'EN', exact: true }).click();
    assert.equal((await p.storage()).language, 'en');
    assert.ok(await p.page.getByText("Hi, I'm QV ✦").isVisible());
    await p.screenshot('welcome-en');
    await p.page.getByRole('button', { name: 'Get Started' }).click();

    for (const tab of ['ocr', 'history', 'mcp', 'models']) {
      await p.page.locator(`button[data-tab=${tab}]`).click();
      const texts = await visibleTexts(p.page);
      // In English only the toggle's own "中" stays Chinese.
      assert.deepEqual(texts.filter((t) => CJK.test(t)), ['中'], `${tab}: ${texts.join(' | ')}`);
      await p.screenshot(`${tab}-en`);
    }
    await toggle.click();
    assert.equal(await toggle.textContent(), 'EN');
    assert.equal((await p.storage()).language, 'zh');
    for (const tab of ['ocr', 'history', 'mcp', 'models']) {
      await p.page.locator(`button[data-tab=${tab}]`).click();
      await p.screenshot(`${tab}-zh`);
    }
    assert.equal(await p.page.locator('button[data-tab=models]').textContent(), '[4] 设置');
    await p.close();
  });

  it('renders the first screen in a stored English', async () => {
    const p = await h.open({ storage: { language: 'en' } });
    await p.page.getByText("Hi, I'm QV ✦").waitFor();
    assert.equal(await p.page.getByTestId('language-toggle').textContent(), '中');
    assert.equal(await p.page.locator('button[data-tab=history]').textContent(), '[2] History');
    await p.close();
  });

  it('shows Chinese for a stored code without a table and toggles it to Chinese', async () => {
    const p = await h.open({ storage: { language: 'fr' } });
    await p.page.getByTestId('welcome-dialog').waitFor();
    const toggle = p.page.getByTestId('language-toggle');
    assert.equal(await toggle.textContent(), '中');
    assert.equal(await p.page.locator('button[data-tab=ocr]').textContent(), '[1] 识别');
    assert.equal(await p.page.locator('.welcome-lang-current').count(), 0);
    await p.page.getByRole('button', { name: '开始使用' }).click();
    await toggle.click();
    assert.equal((await p.storage()).language, 'zh');
    assert.equal(await toggle.textContent(), 'EN');
    await p.close();
  });
});

describe('overlays', () => {
  const topAt = (p, sel) =>
    p.page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return top.closest('[role=status]') ? 'toast' : top.closest('[data-testid]')?.dataset.testid ?? top.className;
    }, sel);

  it('lays a toast beneath the welcome dialog and the drop overlay above it', async () => {
    const p = await h.open({
      answers: {
        get_settings: { auto_load_model: true, last_loaded_model: 'f16' },
        list_models: [{ variant: 'f16', filename: 'f', size_bytes: 1, downloaded: true, path: '/m/f16.gguf', partial_bytes: 0, in_use: false }],
        load_model: { __error: 'Failed to load model: bad' },
      },
      stopTimers: true,
    });
    await p.page.locator('[role=status]').waitFor();
    assert.equal(await topAt(p, '[role=status]'), 'welcome-dialog');
    await p.page.getByRole('button', { name: '开始使用' }).click();
    assert.equal(await topAt(p, '[role=status]'), 'toast');
    await p.page.evaluate(() => document.querySelector('main').dispatchEvent(new DragEvent('dragenter', { bubbles: true })));
    await p.page.getByTestId('drop-overlay').waitFor();
    // The drop overlay lets the pointer through, so compare layers and document order instead.
    const dropAbove = await p.page.evaluate(() => {
      const toast = document.querySelector('[role=status]');
      const drop = document.querySelector('[data-testid=drop-overlay]');
      const z = (el) => Number(getComputedStyle(el).zIndex);
      return z(drop) > z(toast) || (z(drop) === z(toast) && !!(toast.compareDocumentPosition(drop) & Node.DOCUMENT_POSITION_FOLLOWING));
    });
    assert.ok(dropAbove);
    await p.close();
  });

  it('keeps a long error toast below the header, within the window and whole', async () => {
    const path = `/home/user/${'very-long-folder-name/'.repeat(8)}scan.png`;
    const error = `Failed to open file: ${path}: No such file or directory (os error 2)`;
    const p = await h.open({
      storage: { ...VISITED, language: 'en' },
      answers: { 'plugin:dialog|open': [path], get_batch_file_info: { __error: error } },
      stopTimers: true,
    });
    await p.page.getByTestId('add-files').click();
    await p.waitForToast(`!! ${error}`);
    const seen = await p.page.evaluate(() => {
      const toast = document.querySelector('[role=status]');
      const tabs = [...document.querySelectorAll('.app-header .pixel-tag')].map((el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
      });
      return {
        toast: toast.getBoundingClientRect().toJSON(),
        header: document.querySelector('.app-header').getBoundingClientRect().bottom,
        window: [innerWidth, innerHeight],
        clipped: toast.scrollWidth > toast.clientWidth || toast.scrollHeight > toast.clientHeight,
        tabs,
      };
    });
    const { toast, header, window: [width, height] } = seen;
    const text = JSON.stringify(seen);
    assert.ok(toast.top >= header && toast.left >= 0 && toast.right <= width && toast.bottom <= height, text);
    assert.equal(width - toast.right, 16, text);
    assert.ok(!seen.clipped, text);
    assert.deepEqual(seen.tabs, [true, true, true, true, true, true], text);
    await p.screenshot('toast-long-error');
    await p.close();
  });

  it('opens the update dialog from the version button; its backdrop closes it', async () => {
    const p = await h.open({ storage: VISITED });
    await p.page.getByTestId('version-button').click();
    await p.page.getByTestId('update-dialog').waitFor();
    await p.page.mouse.click(5, 400);
    assert.equal(await p.page.getByTestId('update-dialog').count(), 0);
    await p.close();
  });
});

describe('drops and pastes', () => {
  it('takes dropped images as entries and refuses a PDF with a hint', async () => {
    const p = await h.open({ storage: { ...VISITED, language: 'en' } });
    await p.page.evaluate(() => document.querySelector('main').dispatchEvent(new DragEvent('dragenter', { bubbles: true })));
    await p.page.getByTestId('drop-overlay').waitFor();
    await p.drop('main', [
      { name: 'scan-one.png', type: 'image/png', base64: PNG_1x1 },
      { name: 'paper.pdf', type: 'application/pdf', base64: 'JVBERi0=' },
      { name: 'notes.txt', type: 'text/plain', base64: 'aGk=' },
    ]);
    assert.equal(await p.page.getByTestId('drop-overlay').count(), 0);
    await p.page.getByTestId('entry-row').getByText('scan-one.png').waitFor();
    assert.equal(await p.page.locator('[role=status]').textContent(), '!! Use file picker for PDF');
    assert.equal(await p.page.getByText('notes.txt').count(), 0);
    assert.equal(await p.page.getByTestId('entry-row').count(), 1);
    await p.close();
  });

  it('takes the first image of a paste and leaves a text paste alone', async () => {
    const p = await h.open({ storage: VISITED });
    const prevented = await p.page.evaluate((b64) => {
      const paste = (items) => {
        const dt = new DataTransfer();
        for (const add of items) add(dt);
        const e = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const png = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      return [
        paste([(dt) => dt.setData('text/plain', 'hello')]),
        paste([(dt) => dt.setData('text/plain', 'x'), (dt) => dt.items.add(new File([png], 'shot.png', { type: 'image/png' }))]),
      ];
    }, PNG_1x1);
    assert.deepEqual(prevented, [false, true]);
    const rows = p.page.getByTestId('entry-row');
    await rows.getByText(/^Pasted Image /).waitFor();
    assert.equal(await rows.count(), 1);
    await p.close();
  });

  it('takes an image pasted through the shell', async () => {
    const p = await h.open({ storage: VISITED });
    await p.page.evaluate((b64) => window.__KOVI_BRIDGE__.pasteImage(`data:image/png;base64,${b64}`), PNG_1x1);
    await p.page.getByTestId('entry-row').getByText(/^Pasted Image /).waitFor();
    await p.close();
  });
});
