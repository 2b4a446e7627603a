// Export of finished OCR entries: the four file layouts, the proposed file name,
// the text of the selected entry, and the copy/export actions built on them.
// Layouts are byte-exact: every line break is a single "\n" and nothing is added
// at the end unless the layout says so (only CSV ends with a line feed).

import type { BatchEntry } from '../types';

export type ExportFormat = 'txt' | 'md' | 'json' | 'csv';
export const EXPORT_FORMATS: readonly ExportFormat[] = ['txt', 'md', 'json', 'csv'];

const PAGE_SEPARATOR = '\n\n---\n\n';
const TXT_ENTRY_SEPARATOR = '\n\n' + '='.repeat(50) + '\n\n';

// Entries written by an export: finished ones that hold at least one page result.
// An "Error" entry is never written even when some of its pages succeeded.
export function exportableEntries(entries: readonly BatchEntry[]): BatchEntry[] {
  return entries.filter((e) => e.status === 'Done' && e.results.length > 0);
}

// YYYY-MM-DDTHH-MM-SS in UTC, taken from the ISO text so it follows the same clock.
export function exportStamp(now: Date): string {
  return now.toISOString().replace(/[:.]/g, '-').slice(0, 19);
}

export function proposedFileName(format: ExportFormat, now: Date): string {
  return `ocr_export_${exportStamp(now)}.${format}`;
}

export function saveFilter(format: ExportFormat): { name: string; extensions: string[] } {
  return { name: format.toUpperCase(), extensions: [format] };
}

// The whole text of one entry as Copy puts it on the clipboard: page texts only,
// no labels; a failed page contributes its (empty) text so page positions stay visible.
export function selectedEntryText(entries: readonly BatchEntry[], selectedId: string | null | undefined): string {
  if (selectedId == null) return '';
  const entry = entries.find((e) => e.id === selectedId);
  if (!entry || entry.results.length === 0) return '';
  return entry.results.map((r) => r.text).join(PAGE_SEPARATOR);
}

export function layoutTxt(entries: readonly BatchEntry[]): string {
  return entries
    .map((e) => `=== ${e.name} ===\n\n` + e.results.map((r) => r.text).join('\n\n'))
    .join(TXT_ENTRY_SEPARATOR);
}

// `localTime` is the local date and time as the platform writes it for the user's locale.
export function layoutMd(entries: readonly BatchEntry[], localTime: string): string {
  const body = entries
    .map((e) => {
      const headed = e.file_type === 'Pdf' && e.total_pages > 1;
      const pages = e.results.map((r) => (headed ? `### Page ${r.page}\n\n${r.text}` : r.text));
      return `## ${e.name}\n\n` + pages.join('\n\n');
    })
    .join(PAGE_SEPARATOR);
  return `# OCR Export\n\n> Exported at: ${localTime}\n\n` + body;
}

export function layoutJson(entries: readonly BatchEntry[], now: Date): string {
  const doc = {
    exportTime: now.toISOString(),
    fileCount: entries.length,
    files: entries.map((e) => ({
      name: e.name,
      type: e.file_type,
      pageCount: e.total_pages,
      results: e.results.map((r) => ({ page: r.page, text: r.text, success: r.success })),
    })),
  };
  return JSON.stringify(doc, null, 2);
}

function csvField(text: string): string {
  return `"${text.replace(/"/g, '""')}"`;
}

export function layoutCsv(entries: readonly BatchEntry[]): string {
  let out = 'File,Page,Text\n';
  for (const e of entries) {
    for (const r of e.results) {
      // Only line feeds are folded so a page stays on one CSV line; carriage returns,
      // commas and backslashes pass through unchanged.
      const text = r.text.replace(/"/g, '""').replace(/\n/g, '\\n');
      out += `${csvField(e.name)},${r.page},"${text}"\n`;
    }
  }
  return out;
}

export function buildExportText(
  format: ExportFormat,
  entries: readonly BatchEntry[],
  now: Date,
  localTime: string,
): string {
  switch (format) {
    case 'txt':
      return layoutTxt(entries);
    case 'md':
      return layoutMd(entries, localTime);
    case 'json':
      return layoutJson(entries, now);
    case 'csv':
      return layoutCsv(entries);
  }
}

// What Copy and Export need from the page; the page supplies the bridge and the root state.
export interface ResultActions {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  toast(message: string, type: 'success' | 'error'): void;
  t(key: string): string;
  logError(phrase: string, err: unknown): void;
  now(): Date;
  localTime(now: Date): string;
}

export async function copySelectedResult(text: string, a: ResultActions): Promise<void> {
  if (text === '') return;
  try {
    await a.invoke('plugin:clipboard-manager|write_text', { text });
    a.toast(a.t('result.copySuccess'), 'success');
  } catch (err) {
    a.logError('Copy failed:', err);
    a.toast(a.t('result.copyFailed'), 'error');
  }
}

// Runs one export with the entries as they were at the click. Answers whether the
// export dialog should close: it stays open only when there was nothing to export.
export async function exportResults(
  format: ExportFormat,
  entriesAtClick: readonly BatchEntry[],
  a: ResultActions,
): Promise<boolean> {
  const entries = exportableEntries(entriesAtClick);
  if (entries.length === 0) {
    a.toast(a.t('batch.noResults'), 'error');
    return false;
  }
  const now = a.now();
  const text = buildExportText(format, entries, now, a.localTime(now));
  try {
    const path = await a.invoke('plugin:dialog|save', {
      defaultPath: proposedFileName(format, now),
      filters: [saveFilter(format)],
    });
    if (typeof path === 'string' && path !== '') {
      await a.invoke('export_result', { text, format: 'plain', filePath: path });
      a.toast(a.t('result.exportSuccess'), 'success');
    }
  } catch (err) {
    a.logError('Export failed:', err);
    a.toast(a.t('result.exportFailed'), 'error');
  }
  return true;
}
