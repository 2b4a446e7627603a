// The OCR tab against the mock shell: pasted images and files on disk run one recognition at
// a time, the core's events drive the rows, Stop works in both phases, and Copy and Export
// hand the shell exactly the text and paths they should.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, PNG_1x1 } from './harness.mjs';

const STORAGE = { qv_has_visited: 'true', language: 'en' };
const RECOGNITION = ['ocr_image_data', 'batch_ocr_files'];
const NOW = new Date(Date.UTC(2025, 2, 7, 14, 5, 9, 123));

let h;
before(async () => (h = await launch()));
after(() => h.close());

function item(id, path, over = {}) {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const pdf = name.endsWith('.pdf');
  return {
    id,
    file_type: pdf ? 'Pdf' : 'Image',
    path,
    name,
    status: 'Pending',
    total_pages: pdf ? 3 : 1,
    current_page: 0,
    results: [],
    error: null,
    ...over,
  };
}

const page = (n, text) => ({ page: n, text, success: true, error: null });
const DISK = [
  item('1741356309123_a.png', '/d/a.png'),
  item('1741356309124_doc.pdf', '/d/doc.pdf'),
  item('1741356309125_c.png', '/d/c.png'),
];

async function openPage(hold) {
  const p = await h.open({
    answers: {
      get_model_status: true,
      'plugin:dialog|open': DISK.map((f) => f.path),
      cancel_batch_ocr: null,
      'plugin:clipboard-manager|write_text': null,
      export_result: null,
    },
    hold: ['get_batch_file_info', ...hold],
    storage: STORAGE,
  });
  await p.page.clock.setFixedTime(NOW);
  await p.waitForListeners(['batch-file-progress']);
  await p.page.getByTestId('start').waitFor();
  return p;
}

// Pastes `count` images, one through the shell's hook and the rest as page paste events.
async function paste(p, count) {
  await p.page.evaluate(
    ([b64, n]) => {
      window.__KOVI_BRIDGE__.pasteImage(`data:image/png;base64,${b64}`);
      for (let i = 1; i < n; i++) {
        const raw = atob(b64);
        const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], 'clip.png', { type: 'image/png' }));
        document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }
    },
    [PNG_1x1, count],
  );
  await p.page.waitForFunction((n) => document.querySelectorAll('[data-testid=entry-row]').length >= n, count);
}

async function addDiskFiles(p, files = DISK) {
  await p.page.getByTestId('add-files').click();
  for (const f of files) await p.resolve('get_batch_file_info', f);
  await p.page.waitForFunction((n) => document.querySelectorAll('[data-testid=entry-row]').length >= n, files.length);
}

const rows = (p) =>
  p.page.$$eval('[data-testid=entry-row]', (els) =>
    els.map((e) => ({
      id: e.dataset.id,
      status: e.dataset.status,
      mark: e.querySelector('[data-testid=entry-mark]').textContent,
    })),
  );

async function recognitionCalls(p) {
  return (await p.commands()).filter((c) => RECOGNITION.includes(c));
}

async function markOf(p, id) {
  return (await rows(p)).find((r) => r.id === id)?.mark;
}

describe('batch run', () => {
  it('reads two pasted images one at a time, then the three files in one batch, with live marks', async () => {
    const p = await openPage(['ocr_image_data', 'batch_ocr_files']);
    await paste(p, 2);
    await addDiskFiles(p);
    const before = await rows(p);
    assert.equal(before.length, 5);
    assert.deepEqual(
      before.slice(2).map((r) => r.id),
      DISK.map((f) => f.id),
    );
    // A pasted image was selected when the dialog opened, so the selection stays on it.
    assert.equal(await p.page.locator('.ocr-row-selected').getAttribute('data-id'), before[1].id);

    await p.page.locator('button[data-task=Table]').click();
    await p.page.getByTestId('start').click();
    await p.waitForCall('ocr_image_data');
    assert.deepEqual(await recognitionCalls(p), ['ocr_image_data']);
    assert.equal(await markOf(p, before[0].id), '0/1');
    assert.equal(await p.page.locator('button[data-task=Ocr]').isDisabled(), true);
    await p.resolve('ocr_image_data', { success: true, text: 'first', task: 'Table', error: null, duration_ms: 5 });

    await p.waitForCall('ocr_image_data', 2);
    assert.deepEqual(await recognitionCalls(p), ['ocr_image_data', 'ocr_image_data']);
    await p.resolve('ocr_image_data', { success: true, text: 'second', task: 'Table', error: null, duration_ms: 5 });

    const [batch] = await p.waitForCall('batch_ocr_files');
    const imageCalls = (await p.calls()).filter((c) => c.cmd === 'ocr_image_data');
    assert.deepEqual(
      imageCalls.map((c) => c.args),
      [
        { imageData: PNG_1x1, task: 'Table' },
        { imageData: PNG_1x1, task: 'Table' },
      ],
    );
    const sent = DISK.map(({ error, ...rest }) => rest);
    assert.deepEqual(batch.args, { files: sent, task: 'Table' });

    const [a, pdf, c] = DISK;
    await p.emit('batch-file-progress', { ...a, status: 'Processing' });
    assert.equal(await markOf(p, a.id), '0/1');
    await p.emit('batch-file-progress', { ...a, status: 'Done', current_page: 1, results: [page(1, 'alpha')] });
    const pdfPages = [];
    await p.emit('batch-file-progress', { ...pdf, status: 'Processing' });
    assert.equal(await markOf(p, pdf.id), '0/3');
    for (let n = 1; n <= 3; n++) {
      await p.emit('batch-file-progress', { ...pdf, status: 'Processing', current_page: n, results: [...pdfPages] });
      assert.equal(await markOf(p, pdf.id), `${n}/3`);
      pdfPages.push(page(n, `pdf page ${n}`));
      await p.emit('batch-file-progress', { ...pdf, status: 'Processing', current_page: n, results: [...pdfPages] });
    }
    await p.emit('batch-file-progress', { ...pdf, status: 'Done', current_page: 3, results: pdfPages });
    await p.emit('batch-file-progress', { ...c, status: 'Processing' });
    const cDone = { ...c, status: 'Done', current_page: 1, results: [page(1, 'gamma "quoted", two\nlines')] };
    await p.emit('batch-file-progress', cDone);
    await p.resolve('batch_ocr_files', [
      { ...a, status: 'Done', current_page: 1, results: [page(1, 'alpha')] },
      { ...pdf, status: 'Done', current_page: 3, results: pdfPages },
      cDone,
    ]);
    await p.page.getByTestId('start').waitFor();
    assert.deepEqual(
      (await rows(p)).map((r) => r.mark),
      ['Done', 'Done', 'Done', 'Done', 'Done'],
    );

    // The result pane of the PDF: one labelled card per page, and Copy takes the page texts.
    await p.page.locator(`[data-id="${pdf.id}"]`).click();
    assert.deepEqual(await p.page.locator('.ocr-page-label').allTextContents(), ['[page 1]', '[page 2]', '[page 3]']);
    await p.screenshot('ocr-results-en');
    await p.page.getByTestId('copy').click();
    await p.waitForToast('>> QV: Copied~');
    const [copy] = await p.waitForCall('plugin:clipboard-manager|write_text');
    assert.deepEqual(copy.args, { text: 'pdf page 1\n\n---\n\npdf page 2\n\n---\n\npdf page 3' });

    // Export as CSV: the proposed name carries the UTC stamp; the core gets the whole text.
    const names = await p.page.$$eval('.ocr-row-name', (els) => els.map((e) => e.textContent));
    await p.hold('plugin:dialog|save');
    await p.page.getByTestId('export').click();
    await p.screenshot('ocr-export-en');
    await p.page.locator('[data-format=csv]').click();
    const [save] = await p.waitForCall('plugin:dialog|save');
    assert.deepEqual(save.args, {
      defaultPath: 'ocr_export_2025-03-07T14-05-09.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    await p.resolve('plugin:dialog|save', '/tmp/out/ocr.csv');
    const [written] = await p.waitForCall('export_result');
    const csv =
      'File,Page,Text\n' +
      `"${names[0]}",1,"first"\n` +
      `"${names[1]}",1,"second"\n` +
      '"a.png",1,"alpha"\n' +
      '"doc.pdf",1,"pdf page 1"\n"doc.pdf",2,"pdf page 2"\n"doc.pdf",3,"pdf page 3"\n' +
      '"c.png",1,"gamma ""quoted"", two\\nlines"\n';
    assert.deepEqual(written.args, { text: csv, format: 'plain', filePath: '/tmp/out/ocr.csv' });
    await p.waitForToast('>> Exported');
    assert.equal(await p.page.getByTestId('export-dialog').count(), 0);
    assert.deepEqual(h.errors, []);
    await p.close();
  });

  it('stops after the pasted image being read and never starts the batch', async () => {
    const p = await openPage(['ocr_image_data']);
    await paste(p, 3);
    await addDiskFiles(p, [DISK[0]]);
    await p.page.getByTestId('start').click();
    await p.waitForCall('ocr_image_data');
    await p.page.getByTestId('stop').click();
    await p.waitForCall('cancel_batch_ocr');
    await p.waitForToast('>> Stopped');
    // The stop button stays until the image under way has answered.
    assert.equal(await p.page.getByTestId('stop').count(), 1);
    await p.resolve('ocr_image_data', {
      success: false,
      text: '',
      task: 'Ocr',
      error: 'OCR failed: bad pixels',
      duration_ms: null,
    });
    await p.page.getByTestId('start').waitFor();
    assert.deepEqual(await recognitionCalls(p), ['ocr_image_data']);
    assert.deepEqual(
      (await rows(p)).map((r) => r.status),
      ['Error', 'Pending', 'Pending', 'Pending'],
    );
    await p.page.locator('[data-testid=entry-row]').first().click();
    assert.equal(await p.page.getByTestId('result-body').textContent(), 'Error OCR failed: bad pixels');
    await p.close();
  });

  it('stops a batch during the second PDF page; later files keep their status', async () => {
    const p = await openPage(['batch_ocr_files']);
    await addDiskFiles(p);
    const [a, pdf, c] = DISK;
    await p.page.getByTestId('start').click();
    await p.waitForCall('batch_ocr_files');
    const aDone = { ...a, status: 'Done', current_page: 1, results: [page(1, 'alpha')] };
    await p.emit('batch-file-progress', aDone);
    await p.emit('batch-file-progress', { ...pdf, status: 'Processing', current_page: 2, results: [page(1, 'one')] });
    await p.page.locator(`[data-id="${pdf.id}"]`).click();
    assert.equal(await p.page.getByTestId('result-body').textContent(), 'QV is working... 2/3');

    await p.page.getByTestId('stop').click();
    await p.waitForCall('cancel_batch_ocr');
    const pdfCancelled = {
      ...pdf,
      status: 'Error',
      current_page: 2,
      results: [page(1, 'one'), page(2, 'two')],
      error: 'Cancelled',
    };
    await p.emit('batch-file-progress', pdfCancelled);
    assert.equal(await p.page.getByTestId('stop').count(), 1);
    await p.resolve('batch_ocr_files', [aDone, pdfCancelled]);
    await p.page.getByTestId('start').waitFor();
    assert.deepEqual(
      (await rows(p)).map((r) => r.mark),
      ['Done', 'Failed', 'Waiting'],
    );
    assert.equal(await p.page.getByTestId('result-body').textContent(), 'Error Cancelled');

    // Start again: only the failed and waiting files go to the core.
    await p.page.getByTestId('start').click();
    const calls = await p.waitForCall('batch_ocr_files', 2);
    assert.deepEqual(
      calls[1].args.files.map((f) => f.id),
      [pdf.id, c.id],
    );
    await p.resolve('batch_ocr_files', []);
    await p.close();
  });
});

describe('file list header', () => {
  for (const language of ['zh', 'en']) {
    it(`keeps Add Files, Export and Clear on one line (${language})`, async () => {
      const [a] = DISK;
      const p = await h.open({
        answers: { get_model_status: true, 'plugin:dialog|open': [a.path], get_batch_file_info: a },
        hold: ['batch_ocr_files'],
        storage: { ...STORAGE, language },
      });
      await p.waitForListeners(['batch-file-progress']);
      const addAlone = await p.page.getByTestId('add-files').evaluate((el) => el.offsetLeft);
      await p.page.getByTestId('add-files').click();
      await p.page.getByTestId('clear').waitFor();
      await p.page.getByTestId('start').click();
      await p.waitForCall('batch_ocr_files');
      const done = { ...a, status: 'Done', current_page: 1, results: [page(1, 'alpha')] };
      await p.emit('batch-file-progress', done);
      await p.resolve('batch_ocr_files', [done]);
      await p.page.getByTestId('export').waitFor();
      await p.page.getByTestId('start').waitFor();

      // Layout boxes within the card, untouched by the tags' pointer movement.
      const boxes = await p.page.evaluate(() => {
        const card = document.querySelector('[data-testid=file-list]');
        const box = (el) => ({ left: el.offsetLeft, top: el.offsetTop, right: el.offsetLeft + el.offsetWidth });
        return {
          buttons: ['add-files', 'export', 'clear'].map((id) => box(card.querySelector(`[data-testid=${id}]`))),
          heading: box(card.querySelector('.ocr-files-head h2')),
          inner: card.clientWidth - parseFloat(getComputedStyle(card).paddingRight),
        };
      });
      const [add, exp, clear] = boxes.buttons;
      const seen = JSON.stringify(boxes);
      assert.ok(exp.top === add.top && clear.top === add.top, seen);
      assert.ok(boxes.heading.right <= add.left && add.right <= exp.left && exp.right <= clear.left, seen);
      assert.ok(clear.right <= boxes.inner, seen);
      // Add Files has not moved since it stood alone: a second click on it adds again.
      assert.equal(add.left, addAlone, seen);
      await p.screenshot(`ocr-file-list-header-${language}`);
      await p.close();
    });
  }
});
