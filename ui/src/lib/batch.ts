// The OCR page's batch run: the run plan, the items sent to the core, how answers land in
// the list, and the run itself (images held in the page first, one at a time, then every
// file on disk in one batch command). Rejections arrive as text from the bridge.

import type { BatchEntry, BatchFileItem, OcrResult, TaskType } from '../types';

export const MEMORY_PREFIX = 'memory://';

export function isInMemory(entry: BatchFileItem): boolean {
  return entry.path.startsWith(MEMORY_PREFIX);
}

// Cuts by code point so a name is never split inside a surrogate pair.
export function truncateCodePoints(text: string, count: number): string {
  let out = '';
  let n = 0;
  for (const ch of text) {
    if (n === count) break;
    out += ch;
    n += 1;
  }
  return out;
}

// The base64 payload of a data URL: the text between its first comma and the next
// comma or the end; null when there is none.
export function previewBase64(preview: string | undefined): string | null {
  if (!preview) return null;
  const start = preview.indexOf(',');
  if (start < 0) return null;
  const end = preview.indexOf(',', start + 1);
  const data = preview.slice(start + 1, end < 0 ? undefined : end);
  return data === '' ? null : data;
}

export interface RunPlan {
  inMemory: BatchEntry[];
  onDisk: BatchEntry[];
}

// Entries that a Start runs, split by where their bytes live; finished ones never run again.
export function planRun(entries: readonly BatchEntry[]): RunPlan {
  const todo = entries.filter((e) => e.status !== 'Done');
  return { inMemory: todo.filter(isInMemory), onDisk: todo.filter((e) => !isInMemory(e)) };
}

// The item sent to the core for an entry on disk: a fresh start, no page-only keys.
export function batchItemOf(entry: BatchEntry): Omit<BatchFileItem, 'error'> {
  return {
    id: entry.id,
    file_type: entry.file_type,
    path: entry.path,
    name: entry.name,
    status: 'Pending',
    total_pages: entry.total_pages,
    current_page: 0,
    results: [],
  };
}

export function replaceEntry(
  entries: readonly BatchEntry[],
  id: string,
  change: (e: BatchEntry) => BatchEntry,
): BatchEntry[] {
  const at = entries.findIndex((e) => e.id === id);
  if (at < 0) return entries as BatchEntry[];
  const out = entries.slice();
  out[at] = change(entries[at]);
  return out;
}

// An in-memory entry after its recognition answered (snapshot = the entry at Start).
export function withOcrAnswer(snapshot: BatchEntry, answer: OcrResult): BatchEntry {
  const error = answer.success ? null : (answer.error ?? null);
  return {
    ...snapshot,
    status: answer.success ? 'Done' : 'Error',
    results: [{ page: 1, text: answer.text ?? '', success: answer.success, error }],
    error,
  };
}

export function withOcrRejection(snapshot: BatchEntry, message: string): BatchEntry {
  return { ...snapshot, status: 'Error', error: message };
}

// The core skips a file that vanished from disk without a word and leaves out of its
// answer every file after a stop. A sent file missing from the answer was therefore
// skipped as gone when the run was not stopped, or when a later file was answered;
// only then is it marked failed, so no entry waits for ever.
export function markVanished(
  entries: readonly BatchEntry[],
  sent: readonly Pick<BatchFileItem, 'id' | 'path'>[],
  answered: readonly { id: string }[],
  stopped: boolean,
): BatchEntry[] {
  const answeredIds = new Set(answered.map((i) => i.id));
  let lastAnswered = -1;
  sent.forEach((item, k) => {
    if (answeredIds.has(item.id)) lastAnswered = k;
  });
  let out = entries as BatchEntry[];
  sent.forEach((item, k) => {
    if (answeredIds.has(item.id) || (stopped && k > lastAnswered)) return;
    out = replaceEntry(out, item.id, (e) => ({
      ...e,
      status: 'Error',
      current_page: 0,
      error: `File not found: ${item.path}`,
    }));
  });
  return out;
}

// What a run needs from the page: the bridge, the live list, the stop flag and the messages.
export interface RunDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  entries(): readonly BatchEntry[];
  update(change: (entries: readonly BatchEntry[]) => BatchEntry[]): void;
  stopRequested(): boolean;
  toast(message: string, type: 'success' | 'error'): void;
  t(key: string): string;
  logError(phrase: string, err: unknown): void;
}

// One Start. The caller sets `processing` before and clears it after, whatever happens.
// The two phases never overlap, so the core sees at most one recognition of this page.
export async function runBatch(task: TaskType, d: RunDeps): Promise<void> {
  const plan = planRun(d.entries());
  if (plan.inMemory.length === 0 && plan.onDisk.length === 0) {
    d.toast(d.t('batch.noValidFiles'), 'error');
    return;
  }

  for (const snapshot of plan.inMemory) {
    if (d.stopRequested()) break;
    const imageData = previewBase64(snapshot.preview);
    if (imageData === null) continue;
    d.update((list) => replaceEntry(list, snapshot.id, (e) => ({ ...e, status: 'Processing' })));
    let next: BatchEntry;
    try {
      const answer = (await d.invoke('ocr_image_data', { imageData, task })) as OcrResult;
      next = withOcrAnswer(snapshot, answer);
    } catch (err) {
      next = withOcrRejection(snapshot, String(err));
    }
    d.update((list) => replaceEntry(list, snapshot.id, () => next));
  }

  if (d.stopRequested() || plan.onDisk.length === 0) return;
  const files = plan.onDisk.map(batchItemOf);
  try {
    const answered = await d.invoke('batch_ocr_files', { files, task });
    if (Array.isArray(answered)) {
      const stopped = d.stopRequested();
      d.update((list) => markVanished(list, files, answered as { id: string }[], stopped));
    }
  } catch (err) {
    d.logError('Batch OCR failed:', err);
    d.toast(String(err), 'error');
  }
}

// Stop: the page stops before its next image, the core before its next file or page.
export async function stopBatch(
  setStopRequested: () => void,
  d: Pick<RunDeps, 'invoke' | 'toast' | 't' | 'logError'>,
): Promise<void> {
  setStopRequested();
  try {
    await d.invoke('cancel_batch_ocr');
    d.toast(d.t('batch.stopped'), 'success');
  } catch (err) {
    d.logError('Failed to stop:', err);
  }
}

// Removes every entry with the id; a removed selection moves to the first entry left.
export function removeEntry(
  entries: readonly BatchEntry[],
  selectedId: string | null,
  id: string,
): { entries: BatchEntry[]; selectedId: string | null } {
  const rest = entries.filter((e) => e.id !== id);
  if (selectedId !== id) return { entries: rest, selectedId };
  return { entries: rest, selectedId: rest.length > 0 ? rest[0].id : null };
}
