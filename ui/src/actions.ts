import { invoke } from './bridge';
import { getState, setState, type Tab, type ToastType } from './state';
import type { HistoryListItem, ModelInfo } from './types';
import { translate } from './i18n';

export const TOAST_MS = 2000;

/**
 * Shows `message` as the one toast for 2000 ms after the last call; a new toast replaces the
 * shown one at once and starts the time again.
 */
export function showToast(message: string, type: ToastType = 'success'): void {
  const { toastTimer } = getState();
  if (toastTimer !== null) clearTimeout(toastTimer);
  const timer = setTimeout(() => setState({ toast: null, toastTimer: null }), TOAST_MS);
  setState({ toast: { message, type }, toastTimer: timer });
}

/** Asks the core whether the window's model is loaded. */
export async function refreshModelStatus(): Promise<void> {
  try {
    const loaded = await invoke<boolean>('get_model_status');
    setState({ modelLoaded: loaded === true });
  } catch (e) {
    console.error('Failed to check model status:', e);
    setState({ modelLoaded: false });
  }
}

/** Asks the core for the two model files' state; answers the list, or [] when that failed. */
export async function refreshModelList(): Promise<ModelInfo[]> {
  try {
    const list = await invoke<ModelInfo[]>('list_models');
    setState({ modelList: list });
    return list;
  } catch (e) {
    console.error('Failed to load model list:', e);
    return [];
  }
}

/** Reloads the history list; a failure keeps the list shown and says so. */
export async function loadHistoryList(): Promise<void> {
  try {
    const list = await invoke<HistoryListItem[]>('list_history');
    setState({ historyList: list });
  } catch (e) {
    console.error('Failed to load history:', e);
    showToast(translate('history.loadFailed'), 'error');
  }
}

/** Shows `tab`; entering History or Settings reloads what they show, the current tab nothing. */
export function selectTab(tab: Tab): void {
  if (getState().activeTab === tab) return;
  if (tab === 'history') {
    setState({ activeTab: tab, historyDetail: null, historyImage: null });
    void loadHistoryList();
  } else {
    setState({ activeTab: tab });
    if (tab === 'models') void refreshModelList();
  }
}
