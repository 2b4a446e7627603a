import { describe, expect, it } from 'vitest';
import {
  batchItemOf,
  markVanished,
  planRun,
  previewBase64,
  removeEntry,
  replaceEntry,
  runBatch,
  truncateCodePoints,
  type RunDeps,
} from './batch';
import type { BatchEntry, BatchFileItem } from '../types';

function disk(id: string, over: Partial<BatchEntry> = {}): BatchEntry {
  return {
    id,
    file_type: 'Image',
    path: `/data/${id}`,
    name: id,
    status: 'Pending',
    total_pages: 1,
    current_page: 0,
    results: [],
    error: null,
    ...over,
  };
}

function memory(id: string, over: Partial<BatchEntry> = {}): BatchEntry {
  return disk(id, { path: `memory://${id}`, preview: `data:image/png;base64,QUJD${id}`, ...over });
}

describe('names and list edits', () => {
  it('cuts by code point, never inside a surrogate pair', () => {
    const cases: [string, number, string][] = [
      ['abcdefghijkl', 10, 'abcdefghij'],
      ['𝔸𝔹ℂ𝔻𝔼𝔽𝔾ℍ𝕀𝕁𝕂.png', 10, '𝔸𝔹ℂ𝔻𝔼𝔽𝔾ℍ𝕀𝕁'],
      ['短名.png', 10, '短名.png'],
      ['😀😀', 1, '😀'],
      ['', 10, ''],
    ];
    for (const [text, n, want] of cases) expect(truncateCodePoints(text, n), text).toBe(want);
  });

  it.each([
    [['a', 'b', 'c'], 'b', 'b', ['a', 'c'], 'a'],
    [['a', 'b', 'c'], 'a', 'c', ['a', 'b'], 'a'],
    [['a'], 'a', 'a', [], null],
    [['a', 'b'], null, 'a', ['b'], null],
  ])('removeEntry %j sel %s remove %s', (ids, sel, gone, left, nextSel) => {
    const r = removeEntry(
      ids.map((i) => disk(i)),
      sel,
      gone,
    );
    expect(r.entries.map((e) => e.id)).toEqual(left);
    expect(r.selectedId).toBe(nextSel);
  });

  it.each([
    ['data:image/png;base64,QUJD', 'QUJD'],
    ['data:image/png;base64,QUJD,tail', 'QUJD'],
    ['data:image/png;base64,', null],
    ['no comma', null],
    [undefined, null],
  ])('preview %s gives %s', (preview, want) => {
    expect(previewBase64(preview)).toBe(want);
  });
});

describe('run plan', () => {
  it('splits pasted from on-disk entries and skips finished ones', () => {
    const list = [
      memory('p1'),
      disk('f1', { status: 'Error' }),
      memory('p2', { status: 'Done' }),
      disk('f2', { status: 'Done' }),
      disk('f3', { status: 'Processing' }),
      memory('p3', { status: 'Error' }),
    ];
    const plan = planRun(list);
    expect(plan.inMemory.map((e) => e.id)).toEqual(['p1', 'p3']);
    expect(plan.onDisk.map((e) => e.id)).toEqual(['f1', 'f3']);
    expect(
      batchItemOf(
        disk('f1', { status: 'Error', current_page: 2, results: [{ page: 1, text: 't', success: true, error: null }] }),
      ),
    ).toEqual({
      id: 'f1',
      file_type: 'Image',
      path: '/data/f1',
      name: 'f1',
      status: 'Pending',
      total_pages: 1,
      current_page: 0,
      results: [],
    });
  });

  it('marks files the core skipped as gone, but not files after a stop', () => {
    const sent = ['a', 'b', 'c', 'd'].map((id) => batchItemOf(disk(id)));
    const list = sent.map((i) => disk(i.id));
    const status = (l: BatchEntry[]) => l.map((e) => e.status).join(',');
    expect(status(markVanished(list, sent, [sent[1], sent[3]], false))).toBe('Error,Pending,Error,Pending');
    expect(markVanished(list, sent, [sent[1]], false)[0].error).toBe('File not found: /data/a');
    expect(status(markVanished(list, sent, [sent[1]], true))).toBe('Error,Pending,Pending,Pending');
    expect(status(markVanished(list, sent, [], true))).toBe('Pending,Pending,Pending,Pending');
  });
});

// A fake core: each command answers when the test releases it, so the test sees which
// calls are open at the same time.
function harness(start: BatchEntry[]) {
  let list = start.slice();
  let stop = false;
  const calls: { cmd: string; args: any }[] = [];
  const open: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const toasts: [string, string][] = [];
  let maxOpen = 0;
  const deps: RunDeps = {
    invoke: (cmd, args) =>
      new Promise((resolve, reject) => {
        calls.push({ cmd, args });
        open.push({ cmd, resolve, reject });
        maxOpen = Math.max(maxOpen, open.length);
      }),
    entries: () => list,
    update: (change) => (list = change(list)),
    stopRequested: () => stop,
    toast: (m, t) => toasts.push([m, t]),
    t: (k) => k,
    logError: () => {},
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    deps,
    calls,
    toasts,
    get list() {
      return list;
    },
    get maxOpen() {
      return maxOpen;
    },
    stop: () => (stop = true),
    emit: (item: BatchFileItem) => (list = replaceEntry(list, item.id, (e) => ({ ...item, preview: e.preview }))),
    async answer(value: unknown, fail = false) {
      await settle();
      const c = open.shift()!;
      fail ? c.reject(value) : c.resolve(value);
      await settle();
      return c.cmd;
    },
    settle,
  };
}

describe('runBatch', () => {
  it('reads pasted images one by one, then sends every file on disk in one call', async () => {
    const h = harness([
      memory('p1'),
      disk('f1'),
      memory('p2'),
      disk('f2', { file_type: 'Pdf', total_pages: 3 }),
      memory('p3', { preview: undefined }),
    ]);
    const run = runBatch('Table', h.deps);
    await h.settle();
    expect(h.list.map((e) => e.status)).toEqual(['Processing', 'Pending', 'Pending', 'Pending', 'Pending']);
    expect(await h.answer({ success: true, text: 'one', error: null })).toBe('ocr_image_data');
    expect(await h.answer('Model not loaded', true)).toBe('ocr_image_data');
    const f1Done: BatchFileItem = {
      ...batchItemOf(h.list[1]),
      status: 'Done',
      error: null,
      current_page: 1,
      results: [{ page: 1, text: 'f', success: true, error: null }],
    };
    h.emit(f1Done);
    // f2 vanished from disk: the core skipped it without an event and left it out.
    expect(await h.answer([f1Done])).toBe('batch_ocr_files');
    await run;
    expect(h.maxOpen).toBe(1);
    expect(h.calls.map((c) => [c.cmd, c.args.task])).toEqual([
      ['ocr_image_data', 'Table'],
      ['ocr_image_data', 'Table'],
      ['batch_ocr_files', 'Table'],
    ]);
    expect(h.calls[0].args.imageData).toBe('QUJDp1');
    expect(h.calls[2].args.files.map((f: BatchFileItem) => f.id)).toEqual(['f1', 'f2']);
    expect(h.list[0]).toMatchObject({
      status: 'Done',
      error: null,
      results: [{ page: 1, text: 'one', success: true, error: null }],
    });
    expect(h.list[2]).toMatchObject({ status: 'Error', error: 'Model not loaded', results: [] });
    expect(h.list[1].status).toBe('Done');
    expect(h.list[3]).toMatchObject({ status: 'Error', error: 'File not found: /data/f2' });
    expect(h.list[4].status).toBe('Pending');
  });

  it('writes a failed recognition into the entry and its one page', async () => {
    const h = harness([memory('p1')]);
    const run = runBatch('Ocr', h.deps);
    await h.answer({ success: false, text: '', error: 'OCR failed: bad image' });
    await run;
    expect(h.list[0]).toMatchObject({
      status: 'Error',
      error: 'OCR failed: bad image',
      results: [{ page: 1, text: '', success: false, error: 'OCR failed: bad image' }],
    });
  });

  it('stops after the image being read and never starts the batch', async () => {
    const h = harness([memory('p1'), memory('p2'), memory('p3'), disk('f1')]);
    const run = runBatch('Ocr', h.deps);
    await h.settle();
    h.stop();
    await h.answer({ success: true, text: 'x', error: null });
    await run;
    expect(h.calls.map((c) => c.cmd)).toEqual(['ocr_image_data']);
    expect(h.list.map((e) => e.status)).toEqual(['Done', 'Pending', 'Pending', 'Pending']);
  });

  it('toasts when nothing can run and when the batch is refused', async () => {
    const done = harness([disk('f1', { status: 'Done' })]);
    await runBatch('Ocr', done.deps);
    expect(done.calls).toEqual([]);
    expect(done.toasts).toEqual([['batch.noValidFiles', 'error']]);

    const refused = harness([disk('f1')]);
    const run = runBatch('Ocr', refused.deps);
    await refused.answer('Model not loaded', true);
    await run;
    expect(refused.toasts).toEqual([['Model not loaded', 'error']]);
    expect(refused.list[0].status).toBe('Pending');
  });
});
