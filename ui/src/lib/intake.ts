import { showToast } from '../actions';
import { translate } from '../i18n';
import { setState } from '../state';
import type { BatchEntry } from '../types';
import { truncateCodePoints } from './batch';

/** Reads a file whole as a data URL. */
export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export function isImageFile(file: { type: string }): boolean {
  return file.type.startsWith('image/');
}

export function isPdfFile(file: { type: string; name: string }): boolean {
  return file.type === 'application/pdf' || file.name.toLowerCase().endsWith('.pdf');
}

/** `id`, or, when an entry already holds it (two images within one millisecond), `id` + "_2", ... */
export function uniqueId(id: string, taken: { id: string }[]): string {
  if (!taken.some((e) => e.id === id)) return id;
  for (let n = 2; ; n++) {
    const candidate = `${id}_${n}`;
    if (!taken.some((e) => e.id === candidate)) return candidate;
  }
}

/** A file-list entry for an image that exists only in the page. */
export function memoryEntry(id: string, path: string, name: string, preview: string): BatchEntry {
  return {
    id,
    name,
    path,
    file_type: 'Image',
    total_pages: 1,
    current_page: 0,
    status: 'Pending',
    results: [],
    error: null,
    preview,
  };
}

function append(make: (taken: BatchEntry[]) => BatchEntry, select: boolean): void {
  setState((s) => {
    const entry = make(s.batchEntries);
    return {
      batchEntries: [...s.batchEntries, entry],
      ...(select ? { selectedEntryId: entry.id } : {}),
    };
  });
}

/**
 * Dropped files: each image becomes an entry when its read finishes (reads run side by side), the
 * first image of the drop is selected; a PDF is refused with a hint, anything else is ignored.
 */
export function takeDroppedFiles(files: File[]): void {
  let firstImage = true;
  files.forEach((file, i) => {
    if (isImageFile(file)) {
      const select = firstImage;
      firstImage = false;
      readAsDataUrl(file).then(
        (preview) =>
          append((taken) => {
            const id = uniqueId(`drag_${Date.now()}_${i}_${truncateCodePoints(file.name, 10)}`, taken);
            return memoryEntry(id, `memory://${file.name}`, file.name, preview);
          }, select),
        () => {},
      );
    } else if (isPdfFile(file)) {
      showToast(translate('batch.pdfNeedFilePicker'), 'error');
    }
  });
}

/** A pasted image (from the page's paste event or from the shell) becomes a selected entry. */
export function takePastedImage(file: Blob): void {
  readAsDataUrl(file).then(
    (preview) =>
      append((taken) => {
        const now = Date.now();
        const id = uniqueId(`paste_${now}`, taken);
        const name = `Pasted Image ${new Date(now).toLocaleTimeString()}`;
        return memoryEntry(id, `memory://${id}`, name, preview);
      }, true),
    () => {},
  );
}

