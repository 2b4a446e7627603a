import { useSyncExternalStore } from 'react';
import type {
  AppSettings,
  BatchEntry,
  HistoryListItem,
  HistoryRecord,
  ModelInfo,
  ModelVariant,
  TaskType,
} from './types';

export type Tab = 'ocr' | 'history' | 'mcp' | 'models';
export type ToastType = 'success' | 'error';

export interface Toast {
  message: string;
  type: ToastType;
}

/**
 * The state every page shares, held for the page's life. Pages read it through `useAppState` and
 * change it with `setState` or the actions in actions.ts; a reload starts again from
 * `initialState`.
 */
export interface AppState {
  // Model
  modelLoaded: boolean;
  /** A load started on the Settings page is running (shows the model-loading overlay). */
  modelLoading: boolean;
  /** The automatic load of the start-up is running. */
  autoLoading: boolean;
  loadProgress: number;
  loadStage: string;
  // Page frame
  toast: Toast | null;
  toastTimer: ReturnType<typeof setTimeout> | null;
  activeTab: Tab;
  dragActive: boolean;
  welcomeOpen: boolean;
  updaterOpen: boolean;
  appVersion: string;
  previewImage: string | null;
  imagePreviewOpen: boolean;
  // OCR page
  selectedTask: TaskType;
  batchEntries: BatchEntry[];
  selectedEntryId: string | null;
  processing: boolean;
  stopRequested: boolean;
  exportDialogOpen: boolean;
  // History page
  historyList: HistoryListItem[];
  historyDetail: HistoryRecord | null;
  historyImage: string | null;
  // Settings page
  modelList: ModelInfo[];
  pageSettings: AppSettings;
  downloadingVariant: ModelVariant | null;
  /**
   * Variants whose download the page has seen end (its answer, or its "done" event), until the
   * page starts that variant again; not shown. Their events still on the way are ignored.
   */
  endedDownloads: ModelVariant[];
  downloadProgress: number;
  downloadedBytes: number;
  totalBytes: number;
}

export function initialState(): AppState {
  return {
    modelLoaded: false,
    modelLoading: false,
    autoLoading: false,
    loadProgress: 0,
    loadStage: '',
    toast: null,
    toastTimer: null,
    activeTab: 'ocr',
    dragActive: false,
    welcomeOpen: false,
    updaterOpen: false,
    appVersion: '',
    previewImage: null,
    imagePreviewOpen: false,
    selectedTask: 'Ocr',
    batchEntries: [],
    selectedEntryId: null,
    processing: false,
    stopRequested: false,
    exportDialogOpen: false,
    historyList: [],
    historyDetail: null,
    historyImage: null,
    modelList: [],
    pageSettings: { auto_load_model: false, last_loaded_model: null },
    downloadingVariant: null,
    endedDownloads: [],
    downloadProgress: 0,
    downloadedBytes: 0,
    totalBytes: 0,
  };
}

let state: AppState = initialState();
const listeners = new Set<() => void>();

/** The state as it stands now (not a snapshot taken at render): read it after every await. */
export function getState(): AppState {
  return state;
}

export type Patch = Partial<AppState> | ((s: AppState) => Partial<AppState>);

/**
 * Applies `patch` to the current state. Give a function when the change depends on the state
 * (such as a list edit), so it is applied to the value current at that moment and no concurrent
 * change is lost.
 */
export function setState(patch: Patch): void {
  const change = typeof patch === 'function' ? patch(state) : patch;
  state = { ...state, ...change };
  for (const l of [...listeners]) l();
}

/** Back to the start values; for tests. */
export function resetState(): void {
  state = initialState();
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/**
 * Reads the page-wide state, re-rendering on change. A selector must return a part of the state
 * (or a primitive), not a new object per call.
 */
export function useAppState(): AppState;
export function useAppState<T>(select: (s: AppState) => T): T;
export function useAppState<T>(select?: (s: AppState) => T): T | AppState {
  const get = (): T | AppState => (select ? select(state) : state);
  return useSyncExternalStore(subscribe, get, get);
}
