// Files chosen in the open dialog become entries on disk: only their paths reach the core,
// which answers each entry. Dropped and pasted images are taken by lib/intake.

import { showToast } from '../actions';
import { translate } from '../i18n';
import { uniqueId } from '../lib/intake';
import { getState, setState } from '../state';
import type { BatchFileItem } from '../types';

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export const OPEN_FILTERS = [
  { name: 'Images & PDFs', extensions: ['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif', 'pdf'] },
];

// Paths are handled one after another in the dialog's order. With nothing selected before,
// each new entry takes the selection, so the last one added ends selected.
export async function addFilesFromDialog(invoke: Invoke): Promise<void> {
  const select = getState().selectedEntryId === null;
  let answer: unknown;
  try {
    answer = await invoke('plugin:dialog|open', {
      title: translate('batch.selectFiles'),
      multiple: true,
      directory: false,
      filters: OPEN_FILTERS,
    });
  } catch (e) {
    console.error('Failed to open file dialog:', e);
    return;
  }
  const paths = Array.isArray(answer) ? answer : typeof answer === 'string' ? [answer] : [];
  for (const path of paths) {
    if (typeof path === 'string') await addFileByPath(invoke, path, select);
  }
}

export async function addFileByPath(invoke: Invoke, path: string, select: boolean): Promise<void> {
  let item: BatchFileItem;
  try {
    item = (await invoke('get_batch_file_info', { path })) as BatchFileItem;
  } catch (e) {
    console.error('Failed to add file:', e);
    showToast(String(e), 'error');
    return;
  }
  // The core's id is the time and the name's start, so a file chosen twice in one
  // millisecond would repeat it; the list keeps ids unique.
  setState((s) => {
    const entry = { ...item, id: uniqueId(item.id, s.batchEntries) };
    return { batchEntries: [...s.batchEntries, entry], ...(select ? { selectedEntryId: entry.id } : {}) };
  });
}
