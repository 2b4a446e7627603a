// The cascade of the style sheet against the mock shell: an element's own sizes win over the
// sizes of its named class.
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
