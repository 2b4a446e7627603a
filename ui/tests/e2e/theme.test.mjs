// The cascade of the style sheet against the mock shell: an element's own sizes win over the
// sizes of its named class, and a disabled tag looks like an enabled one.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, models } from './harness.mjs';

let h;
before(async () => (h = await launch()));
after(() => h.close());

const STORAGE = { qv_has_visited: 'true', language: 'en' };

/** Font size and line height of every element matching `selector`, with its text. */
const sizes = (p, selector) =>
  p.page.locator(selector).evaluateAll((els) =>
    els.map((el) => {
      const s = getComputedStyle(el);
      return [el.textContent, s.fontSize, s.lineHeight];
    }),
  );

describe('own sizes over class sizes', () => {
  // 0.75rem text goes with a 1rem line, 0.875rem with 1.25rem (root size 16 px).
  const XS = ['12px', '16px'];
  const SM = ['14px', '20px'];
  const CASES = [
    ['ocr', 'header tabs', '.app-tabs .pixel-tag', XS, 4],
    ['ocr', 'language toggle', '[data-testid=language-toggle]', XS, 1],
    ['ocr', 'version button', '[data-testid=version-button]', XS, 1],
    ['models', 'model tags', '.model-tags .pixel-tag', XS, 3],
    ['models', 'Delete', '.model-buttons .pixel-tag', XS, 1],
    ['mcp', 'Copy Endpoint', '.api-endpoint-row .pixel-btn', SM, 1],
  ];

  it('gives tags and buttons the text size their own view asks for', async () => {
    const p = await h.open({
      storage: STORAGE,
      answers: { list_models: models({ q8: { downloaded: true, path: '/m/q8.gguf', in_use: true } }) },
    });
    for (const [tab, what, selector, [size, line], count] of CASES) {
      await p.page.locator(`button[data-tab=${tab}]`).click();
      await p.page.locator(selector).first().waitFor();
      const seen = await sizes(p, selector);
      assert.equal(seen.length, count, what);
      for (const [text, fontSize, lineHeight] of seen) {
        assert.deepEqual([fontSize, lineHeight], [size, line], `${what} "${text}"`);
      }
      await p.screenshot(`theme-sizes-${tab}`);
    }
    await p.close();
  });
});

describe('disabled tags', () => {
  /** What a tag looks like: colours, opacity and pointer. */
  const look = (p, selector) =>
    p.page.locator(selector).evaluateAll((els) =>
      els.map((el) => {
        const s = getComputedStyle(el);
        return { text: el.textContent, color: s.color, border: s.borderColor, background: s.backgroundColor, opacity: s.opacity, cursor: s.cursor };
      }),
    );
  const TAGS = '.ocr-tasks .pixel-tag, .ocr-files-buttons .pixel-tag';
  const FILE = {
    id: '1_a.png', file_type: 'Image', path: '/d/a.png', name: 'a.png', status: 'Pending',
    total_pages: 1, current_page: 0, results: [], error: null,
  };

  it('keep their look during a run and still move under the pointer', async () => {
    const p = await h.open({
      storage: STORAGE,
      answers: { get_model_status: true, 'plugin:dialog|open': ['/d/a.png'], get_batch_file_info: FILE },
      hold: ['batch_ocr_files'],
    });
    await p.page.getByTestId('add-files').click();
    await p.page.getByTestId('entry-row').waitFor();
    const enabled = await look(p, TAGS);
    assert.equal(enabled.length, 6); // four tasks, Add Files, Clear

    await p.page.getByTestId('start').click();
    await p.waitForCall('batch_ocr_files');
    await p.page.waitForFunction((sel) => [...document.querySelectorAll(sel)].every((el) => el.disabled), TAGS);
    assert.deepEqual(await look(p, TAGS), enabled);
    await p.screenshot('theme-disabled-tags');

    // The pointer state of the class: 2 pixels left and up, also while disabled.
    await p.page.getByTestId('add-files').hover();
    await p.page.waitForFunction(
      () => getComputedStyle(document.querySelector('[data-testid=add-files]')).transform === 'matrix(1, 0, 0, 1, -2, -2)',
    );
    await p.resolve('batch_ocr_files', []);
    await p.close();
  });
});
