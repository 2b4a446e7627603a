import { describe, expect, it, vi } from 'vitest';
import type { BatchEntry, PageResult } from '../types';
import {
  buildExportText,
  copySelectedResult,
  exportableEntries,
  exportResults,
  exportStamp,
  proposedFileName,
  selectedEntryText,
  type ResultActions,
} from './export';

function page(n: number, text: string, success = true): PageResult {
  return { page: n, text, success, error: success ? null : 'boom' };
}

function entry(over: Partial<BatchEntry> & { id: string }): BatchEntry {
  return {
    file_type: 'Image',
    path: `/data/${over.id}`,
    name: over.id,
    status: 'Done',
    total_pages: 1,
    current_page: 1,
    results: [],
    error: null,
    ...over,
  };
}

const NOW = new Date(Date.UTC(2025, 2, 7, 14, 5, 9, 123));

// A one-page image, a one-page PDF, a two-page PDF with a quote/comma/CJK/newline mix,
// and entries that must never be exported.
const LIST: BatchEntry[] = [
  entry({ id: 'a.png', results: [page(1, 'hello')] }),
  entry({ id: 'one.pdf', file_type: 'Pdf', results: [page(1, 'single')] }),
  entry({
    id: 'say "hi", 你好.pdf',
    file_type: 'Pdf',
    total_pages: 2,
    results: [page(1, 'line1\nline2 "q", \\ \r end'), page(2, '第二页', false)],
  }),
  entry({ id: 'failed.pdf', file_type: 'Pdf', status: 'Error', total_pages: 2, results: [page(1, 'partial')] }),
  entry({ id: 'waiting.png', status: 'Pending' }),
  entry({ id: 'done-empty.png', results: [] }),
];

describe('export layouts', () => {
  const entries = exportableEntries(LIST);

  it('exports only finished entries that hold results, in list order', () => {
    expect(entries.map((e) => e.id)).toEqual(['a.png', 'one.pdf', 'say "hi", 你好.pdf']);
  });

  it('writes txt byte for byte', () => {
    expect(buildExportText('txt', entries, NOW, 'L')).toBe(
      '=== a.png ===\n\nhello' +
        '\n\n' +
        '='.repeat(50) +
        '\n\n' +
        '=== one.pdf ===\n\nsingle' +
        '\n\n' +
        '='.repeat(50) +
        '\n\n' +
        '=== say "hi", 你好.pdf ===\n\nline1\nline2 "q", \\ \r end\n\n第二页',
    );
  });

  it('writes md with page headings only for PDFs of more than one page', () => {
    expect(buildExportText('md', entries, NOW, '3/7/2025, 3:05:09 PM')).toBe(
      '# OCR Export\n\n> Exported at: 3/7/2025, 3:05:09 PM\n\n' +
        '## a.png\n\nhello\n\n---\n\n' +
        '## one.pdf\n\nsingle\n\n---\n\n' +
        '## say "hi", 你好.pdf\n\n### Page 1\n\nline1\nline2 "q", \\ \r end\n\n### Page 2\n\n第二页',
    );
  });

  it('writes json with two-space indentation, raw CJK and escaped controls', () => {
    const text = buildExportText('json', entries.slice(2), NOW, 'L');
    expect(text).toBe(
      [
        '{',
        '  "exportTime": "2025-03-07T14:05:09.123Z",',
        '  "fileCount": 1,',
        '  "files": [',
        '    {',
        '      "name": "say \\"hi\\", 你好.pdf",',
        '      "type": "Pdf",',
        '      "pageCount": 2,',
        '      "results": [',
        '        {',
        '          "page": 1,',
        '          "text": "line1\\nline2 \\"q\\", \\\\ \\r end",',
        '          "success": true',
        '        },',
        '        {',
        '          "page": 2,',
        '          "text": "第二页",',
        '          "success": false',
        '        }',
        '      ]',
        '    }',
        '  ]',
        '}',
      ].join('\n'),
    );
    expect(JSON.parse(buildExportText('json', entries, NOW, 'L')).files[0].pageCount).toBe(1);
  });

  it('writes csv with doubled quotes, folded line feeds and a final line feed', () => {
    expect(buildExportText('csv', entries, NOW, 'L')).toBe(
      'File,Page,Text\n' +
        '"a.png",1,"hello"\n' +
        '"one.pdf",1,"single"\n' +
        '"say ""hi"", 你好.pdf",1,"line1\\nline2 ""q"", \\ \r end"\n' +
        '"say ""hi"", 你好.pdf",2,"第二页"\n',
    );
  });
});

describe('exportStamp', () => {
  it.each([
    [NOW, '2025-03-07T14-05-09'],
    [new Date(Date.UTC(1999, 11, 31, 23, 59, 59, 999)), '1999-12-31T23-59-59'],
    [new Date(Date.UTC(2030, 0, 1, 0, 0, 0, 0)), '2030-01-01T00-00-00'],
  ])('%s -> %s', (when, stamp) => {
    expect(exportStamp(when)).toBe(stamp);
    expect(proposedFileName('csv', when)).toBe(`ocr_export_${stamp}.csv`);
  });
});

describe('selectedEntryText', () => {
  const list = [
    entry({ id: 'x', results: [page(1, 'one'), page(2, '', false), page(3, 'three')] }),
    entry({ id: 'empty1', results: [page(1, '')] }),
    entry({ id: 'empty2', results: [page(1, ''), page(2, '')] }),
    entry({ id: 'none', status: 'Pending' }),
  ];
  it.each([
    [null, ''],
    ['missing', ''],
    ['none', ''],
    ['empty1', ''],
    ['empty2', '\n\n---\n\n'],
    ['x', 'one\n\n---\n\n\n\n---\n\nthree'],
  ])('selected %s', (id, text) => {
    expect(selectedEntryText(list, id)).toBe(text);
  });
});

function actions(answers: Record<string, (args: unknown) => unknown>) {
  const calls: [string, unknown][] = [];
  const toasts: [string, string][] = [];
  const logged: string[] = [];
  const a: ResultActions = {
    invoke: vi.fn(async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      return answers[cmd]?.(args) ?? null;
    }),
    toast: (m, t) => toasts.push([m, t]),
    t: (k) => k,
    logError: (phrase) => logged.push(phrase),
    now: () => NOW,
    localTime: () => 'LOCAL',
  };
  return { a, calls, toasts, logged };
}

describe('exportResults', () => {
  it('saves through the dialog and writes the text unchanged', async () => {
    const { a, calls, toasts } = actions({ 'plugin:dialog|save': () => '/out/x.csv' });
    expect(await exportResults('csv', LIST, a)).toBe(true);
    expect(calls).toEqual([
      [
        'plugin:dialog|save',
        { defaultPath: 'ocr_export_2025-03-07T14-05-09.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
      ],
      [
        'export_result',
        { text: buildExportText('csv', exportableEntries(LIST), NOW, ''), format: 'plain', filePath: '/out/x.csv' },
      ],
    ]);
    expect(toasts).toEqual([['result.exportSuccess', 'success']]);
  });

  it('keeps the dialog open with nothing to export and asks nothing', async () => {
    const { a, calls, toasts } = actions({});
    expect(await exportResults('txt', [LIST[3], LIST[4]], a)).toBe(false);
    expect(calls).toEqual([]);
    expect(toasts).toEqual([['batch.noResults', 'error']]);
  });

  it('closes silently when the save dialog is cancelled', async () => {
    const { a, calls, toasts } = actions({ 'plugin:dialog|save': () => null });
    expect(await exportResults('md', LIST, a)).toBe(true);
    expect(calls.map((c) => c[0])).toEqual(['plugin:dialog|save']);
    expect(toasts).toEqual([]);
  });

  it('reports a failed write and closes', async () => {
    const { a, toasts, logged } = actions({
      'plugin:dialog|save': () => '/ro/x.json',
      export_result: () => Promise.reject('Failed to create file: Permission denied'),
    });
    expect(await exportResults('json', LIST, a)).toBe(true);
    expect(toasts).toEqual([['result.exportFailed', 'error']]);
    expect(logged).toEqual(['Export failed:']);
  });
});

describe('copySelectedResult', () => {
  it('writes the text and confirms', async () => {
    const { a, calls, toasts } = actions({});
    await copySelectedResult('abc', a);
    expect(calls).toEqual([['plugin:clipboard-manager|write_text', { text: 'abc' }]]);
    expect(toasts).toEqual([['result.copySuccess', 'success']]);
  });

  it('does nothing for an empty text and reports a failed write', async () => {
    const idle = actions({});
    await copySelectedResult('', idle.a);
    expect(idle.calls).toEqual([]);
    const broken = actions({ 'plugin:clipboard-manager|write_text': () => Promise.reject('no clipboard') });
    await copySelectedResult('abc', broken.a);
    expect(broken.toasts).toEqual([['result.copyFailed', 'error']]);
  });
});
