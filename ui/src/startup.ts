import { appVersion, errorText, invoke, listen } from './bridge';
import { refreshModelList, refreshModelStatus, showToast } from './actions';
import { getState, setState } from './state';
import { translate } from './i18n';
import type {
  AppSettings,
  BatchFileItem,
  ModelDownloadProgress,
  ModelInfo,
  ModelLoadProgress,
  ModelVariant,
  OcrProgress,
} from './types';

export const VISITED_STORAGE_KEY = 'qv_has_visited';

/**
 * The model file the start-up loads by itself, or null: only when the settings ask for it and
 * name a variant whose file is downloaded and has a path.
 */
export function autoLoadPath(settings: AppSettings, models: ModelInfo[]): string | null {
  if (!settings.auto_load_model || settings.last_loaded_model === null) return null;
  const info = models.find((m) => m.variant === settings.last_loaded_model && m.downloaded);
  return info && typeof info.path === 'string' && info.path !== '' ? info.path : null;
}

/** Reads the settings and, when they ask for it, loads the last loaded model. */
export async function loadSettingsAndAutoLoad(): Promise<void> {
  let settings: AppSettings;
  try {
    settings = await invoke<AppSettings>('get_settings');
    setState({ pageSettings: settings });
  } catch (e) {
    console.error('Failed to load settings:', e);
    return;
  }
  if (!settings.auto_load_model || settings.last_loaded_model === null) return;
  const path = autoLoadPath(settings, await refreshModelList());
  if (path === null) return;

  setState({ autoLoading: true, loadProgress: 0, loadStage: '' });
  try {
    await invoke('load_model', { path });
    await refreshModelStatus();
    await refreshModelList();
    showToast(translate('model.loadSuccess'), 'success');
  } catch (e) {
    console.error('Auto-load failed:', e);
    showToast(`${translate('model.loadFailed')}: ${errorText(e)}`, 'error');
  } finally {
    setState({ autoLoading: false });
  }
}

// ---- The four core events ----------------------------------------------------------------------

export function onModelLoadProgress(p: ModelLoadProgress): void {
  setState({ loadProgress: p.progress, loadStage: p.stage });
}

export function onOcrProgress(p: OcrProgress): void {
  const stage = typeof p.detail === 'string' && p.detail !== '' ? p.detail : p.stage;
  setState({ loadProgress: p.progress, loadStage: stage });
}

/** Notes that a download of `variant` has ended, so that its late events change nothing. */
export function downloadEnded(variant: ModelVariant): void {
  setState((s) => (s.endedDownloads.includes(variant) ? {} : { endedDownloads: [...s.endedDownloads, variant] }));
}

/** Notes that the page starts a download of `variant`: its events count again. */
export function downloadStarted(variant: ModelVariant): void {
  setState((s) => ({ endedDownloads: s.endedDownloads.filter((v) => v !== variant) }));
}

export function onModelDownloadProgress(p: ModelDownloadProgress): void {
  // The core's events and its answer travel apart: an event can arrive after the answer, and
  // must not bring back a download that has ended.
  if (getState().endedDownloads.includes(p.variant)) return;
  setState({ downloadProgress: p.progress, downloadedBytes: p.downloaded, totalBytes: p.total });
  if (p.stage === 'done') {
    setState({ downloadingVariant: null });
    downloadEnded(p.variant);
    void refreshModelList();
  } else if (getState().downloadingVariant === null) {
    // A download the page did not start here: one started before a reload of the page. Taking it
    // over keeps every download button disabled, so no second download is asked for.
    setState({ downloadingVariant: p.variant });
  }
}

/** Replaces the entry with the item's id by the item, keeping the entry's page-only preview. */
export function onBatchFileProgress(item: BatchFileItem): void {
  setState((s) => {
    const at = s.batchEntries.findIndex((e) => e.id === item.id);
    if (at < 0) return {};
    const old = s.batchEntries[at];
    const entry = old.preview === undefined ? { ...item } : { ...item, preview: old.preview };
    const batchEntries = s.batchEntries.slice();
    batchEntries[at] = entry;
    return { batchEntries };
  });
}

export const EVENT_HANDLERS = [
  ['model-load-progress', onModelLoadProgress],
  ['ocr-progress', onOcrProgress],
  ['model-download-progress', onModelDownloadProgress],
  ['batch-file-progress', onBatchFileProgress],
] as const;

function hasVisited(): boolean {
  try {
    return !!window.localStorage.getItem(VISITED_STORAGE_KEY);
  } catch {
    return false;
  }
}

export function dismissWelcome(): void {
  try {
    window.localStorage.setItem(VISITED_STORAGE_KEY, 'true');
  } catch (e) {
    console.error('Failed to store the first visit:', e);
  }
  setState({ welcomeOpen: false });
}

/**
 * The start-up sequence: every request leaves in this order without waiting for the earlier
 * answers. Answers the clean-up, which also ends subscriptions that are put in place after it ran.
 */
export function startUp(onPaste: (e: ClipboardEvent) => void): () => void {
  let stopped = false;
  const unlisteners: (() => void)[] = [];

  appVersion().then(
    (v) => setState({ appVersion: v }),
    (e) => console.error('Failed to get app version:', e),
  );
  if (!hasVisited()) setState({ welcomeOpen: true });
  void refreshModelStatus();
  void refreshModelList();
  void loadSettingsAndAutoLoad();
  for (const [event, handler] of EVENT_HANDLERS) {
    listen(event, handler as (p: unknown) => void).then(
      (unlisten) => (stopped ? unlisten() : unlisteners.push(unlisten)),
      (e) => console.error(`Failed to listen to ${event}:`, e),
    );
  }
  document.addEventListener('paste', onPaste);

  return () => {
    stopped = true;
    document.removeEventListener('paste', onPaste);
    for (const u of unlisteners.splice(0)) u();
    const { toastTimer } = getState();
    if (toastTimer !== null) {
      clearTimeout(toastTimer);
      setState({ toastTimer: null });
    }
  };
}
