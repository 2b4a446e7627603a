import { beforeEach, describe, expect, it } from 'vitest';
import { getState, resetState, setState } from '../state';
import { removeEntry } from '../lib/batch';
import { uniqueId } from '../lib/intake';
import type { BatchFileItem } from '../types';
import { addFilesFromDialog, OPEN_FILTERS } from './OcrPageInput';

const item = (id: string, path: string): BatchFileItem => ({
  id,
  file_type: path.endsWith('.pdf') ? 'Pdf' : 'Image',
  path,
  name: path.slice(path.lastIndexOf('/') + 1),
  status: 'Pending',
  total_pages: 1,
  current_page: 0,
  results: [],
  error: null,
});

// A core whose open dialog answers `paths` and whose file info answers from `info`
// (a text there is a rejection).
function core(paths: string[] | null, info: Record<string, BatchFileItem | string>) {
  const calls: [string, unknown][] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === 'plugin:dialog|open') return paths;
    const answer = info[String(args?.path)];
    if (typeof answer === 'string') throw answer;
    return answer;
  };
  return { invoke, calls };
}

beforeEach(() => resetState());

describe('addFilesFromDialog', () => {
  it('asks for images and PDFs and adds each answer in order, the last one selected', async () => {
    const c = core(['/d/a.png', '/d/b.pdf'], {
      '/d/a.png': item('1_a.png', '/d/a.png'),
      '/d/b.pdf': item('2_b.pdf', '/d/b.pdf'),
    });
    await addFilesFromDialog(c.invoke);
    expect(c.calls[0]).toEqual([
      'plugin:dialog|open',
      { title: expect.any(String), multiple: true, directory: false, filters: OPEN_FILTERS },
    ]);
    expect(OPEN_FILTERS[0].extensions).toEqual(['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif', 'pdf']);
    expect(getState().batchEntries.map((e) => e.id)).toEqual(['1_a.png', '2_b.pdf']);
    expect(getState().selectedEntryId).toBe('2_b.pdf');
  });

  it('keeps ids unique when the core repeats one, so removing one entry keeps the other', async () => {
    const same = item('1700000000000_scan-2024-', '/d/scan-2024-01.png');
    const c = core(['/d/scan-2024-01.png', '/d/scan-2024-01.png'], { '/d/scan-2024-01.png': same });
    await addFilesFromDialog(c.invoke);
    const [first, second] = getState().batchEntries;
    expect(first.id).not.toBe(second.id);
    const after = removeEntry(getState().batchEntries, getState().selectedEntryId, second.id);
    expect(after.entries).toEqual([first]);
    expect(after.selectedId).toBe(first.id);
  });

  it('keeps an earlier selection, reports a refused path and still adds the next', async () => {
    setState({ selectedEntryId: 'kept' });
    const c = core(['/gone.png', '/d/b.png'], {
      '/gone.png': 'File not found: /gone.png',
      '/d/b.png': item('2_b.png', '/d/b.png'),
    });
    await addFilesFromDialog(c.invoke);
    expect(getState().batchEntries.map((e) => e.id)).toEqual(['2_b.png']);
    expect(getState().selectedEntryId).toBe('kept');
    expect(getState().toast).toEqual({ message: 'File not found: /gone.png', type: 'error' });
  });

  it('does nothing when the dialog is cancelled', async () => {
    const c = core(null, {});
    await addFilesFromDialog(c.invoke);
    expect(c.calls.length).toBe(1);
    expect(getState().batchEntries).toEqual([]);
  });
});

describe('uniqueId', () => {
  it.each([
    ['paste_5', [], 'paste_5'],
    ['paste_5', ['paste_5'], 'paste_5_2'],
    ['paste_5', ['paste_5', 'paste_5_2'], 'paste_5_3'],
    ['drag_5_0_a.png', ['paste_5', 'drag_5_0_a.png_2'], 'drag_5_0_a.png'],
  ])('%s among %j is %s', (id, taken, want) => {
    expect(
      uniqueId(
        id,
        taken.map((t) => ({ id: t })),
      ),
    ).toBe(want);
  });
});
