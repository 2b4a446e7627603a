import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getState, resetState, setState } from './state';
import { showToast, TOAST_MS } from './actions';
import {
  autoLoadPath,
  downloadStarted,
  loadSettingsAndAutoLoad,
  onBatchFileProgress,
  onModelDownloadProgress,
  onOcrProgress,
} from './startup';
import { pointerOutside } from './lib/drag';
import type { BatchEntry, BatchFileItem, ModelInfo } from './types';

type Answer = unknown | { error: string };
let calls: string[] = [];

/** A stand-in for the shell's message handler answering from `answers`. */
function shell(answers: Record<string, Answer>) {
  calls = [];
  (window as Window).webkit = {
    messageHandlers: {
      kovi: {
        postMessage({ cmd }) {
          calls.push(cmd);
          const a = answers[cmd];
          if (a && typeof a === 'object' && 'error' in a) return Promise.reject(a.error);
          return Promise.resolve(a);
        },
      },
    },
  };
}

const model = (variant: 'f16' | 'q8_0', downloaded: boolean, path: string | null): ModelInfo => ({
  variant,
  filename: `${variant}.gguf`,
  size_bytes: 1,
  downloaded,
  path,
  partial_bytes: 0,
  in_use: false,
});

beforeEach(() => resetState());
afterEach(() => vi.useRealTimers());

describe('autoLoadPath', () => {
  const both = [model('f16', false, null), model('q8_0', true, '/m/q8.gguf')];
  it.each([
    [{ auto_load_model: true, last_loaded_model: 'q8_0' }, both, '/m/q8.gguf'],
    [{ auto_load_model: false, last_loaded_model: 'q8_0' }, both, null],
    [{ auto_load_model: true, last_loaded_model: null }, both, null],
    [{ auto_load_model: true, last_loaded_model: 'f16' }, both, null], // not downloaded
    [{ auto_load_model: true, last_loaded_model: 'q8_0' }, [model('q8_0', true, '')], null], // no path
    [{ auto_load_model: true, last_loaded_model: 'q8_0' }, [], null], // no list
  ] as const)('%o -> %s', (settings, models, path) => {
    expect(autoLoadPath({ ...settings }, [...models])).toBe(path);
  });
});

describe('loadSettingsAndAutoLoad', () => {
  const settings = { auto_load_model: true, last_loaded_model: 'q8_0' };
  const list = [model('f16', false, null), model('q8_0', true, '/m/q8.gguf')];

  it('loads the last model, then refreshes status and list and says so', async () => {
    shell({ get_settings: settings, list_models: list, load_model: true, get_model_status: true });
    await loadSettingsAndAutoLoad();
    expect(calls).toEqual(['get_settings', 'list_models', 'load_model', 'get_model_status', 'list_models']);
    expect(getState()).toMatchObject({ autoLoading: false, modelLoaded: true, pageSettings: settings, activeTab: 'ocr' });
    expect(getState().toast).toEqual({ message: 'QV: 我准备好啦~', type: 'success' });
  });

  it('shows the failure with the core text and ends the auto-load', async () => {
    shell({ get_settings: settings, list_models: list, load_model: { error: 'Failed to load model: bad file' } });
    await loadSettingsAndAutoLoad();
    expect(getState().toast).toEqual({ message: 'QV: 唔...启动失败了: Failed to load model: bad file', type: 'error' });
    expect(getState().autoLoading).toBe(false);
  });

  it('keeps the defaults when the settings cannot be read', async () => {
    shell({ get_settings: { error: 'boom' } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await loadSettingsAndAutoLoad();
    expect(calls).toEqual(['get_settings']);
    expect(getState().pageSettings).toEqual({ auto_load_model: false, last_loaded_model: null });
    expect(getState().toast).toBeNull();
  });
});

describe('showToast', () => {
  it('keeps a toast 2000 ms after the last call; a new one replaces it at once', () => {
    vi.useFakeTimers();
    showToast('one');
    expect(getState().toast).toEqual({ message: 'one', type: 'success' });
    vi.advanceTimersByTime(1500);
    showToast('two', 'error');
    expect(getState().toast).toEqual({ message: 'two', type: 'error' });
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(getState().toast?.message).toBe('two');
    vi.advanceTimersByTime(1);
    expect(getState().toast).toBeNull();
    expect(getState().toastTimer).toBeNull();
  });
});

describe('event handlers', () => {
  const item = (id: string, status: BatchFileItem['status']): BatchFileItem => ({
    id,
    name: id,
    path: `/f/${id}`,
    file_type: 'Image',
    total_pages: 1,
    current_page: 1,
    status,
    results: [],
    error: null,
  });

  it('replaces the entry by id in place, keeping only its preview', () => {
    const pasted: BatchEntry = { ...item('p', 'Pending'), preview: 'data:image/png;base64,AA==' };
    setState({ batchEntries: [item('a', 'Pending'), pasted] });
    onBatchFileProgress({ ...item('p', 'Done'), error: null });
    onBatchFileProgress(item('a', 'Error'));
    onBatchFileProgress(item('gone', 'Done'));
    const [a, p] = getState().batchEntries;
    expect(getState().batchEntries).toHaveLength(2);
    expect(a).toEqual(item('a', 'Error'));
    expect(a).not.toHaveProperty('preview');
    expect(p).toEqual({ ...item('p', 'Done'), preview: pasted.preview });
  });

  it.each([
    [{ progress: 40, stage: 'generating', detail: 'token 12' }, 'token 12'],
    [{ progress: 40, stage: 'generating', detail: '' }, 'generating'],
    [{ progress: 0, stage: 'loading_image' }, 'loading_image'],
  ])('ocr-progress %o shows %s', (p, stage) => {
    onOcrProgress(p);
    expect(getState()).toMatchObject({ loadProgress: p.progress, loadStage: stage });
  });

  it('ends the download on "done" whichever variant it names and asks for the list again', () => {
    shell({ list_models: [] });
    setState({ downloadingVariant: 'f16' });
    onModelDownloadProgress({ variant: 'f16', progress: 50, stage: 'downloading', downloaded: 5, total: 10 });
    expect(getState()).toMatchObject({ downloadingVariant: 'f16', downloadProgress: 50, downloadedBytes: 5, totalBytes: 10 });
    expect(calls).toEqual([]);
    onModelDownloadProgress({ variant: 'q8_0', progress: 100, stage: 'done', downloaded: 10, total: 10 });
    expect(getState().downloadingVariant).toBeNull();
    expect(calls).toEqual(['list_models']);
  });

  it('ignores the events of a download after its "done", until the page starts it again', () => {
    shell({ list_models: [] });
    onModelDownloadProgress({ variant: 'f16', progress: 100, stage: 'done', downloaded: 10, total: 10 });
    onModelDownloadProgress({ variant: 'f16', progress: 90, stage: 'downloading', downloaded: 9, total: 10 });
    expect(getState()).toMatchObject({ downloadingVariant: null, downloadProgress: 100, downloadedBytes: 10 });
    downloadStarted('f16');
    onModelDownloadProgress({ variant: 'f16', progress: 0, stage: 'connecting', downloaded: 0, total: 10 });
    expect(getState()).toMatchObject({ downloadProgress: 0, downloadedBytes: 0 });
  });

  it('takes over a download it did not start (one running before a reload)', () => {
    onModelDownloadProgress({ variant: 'q8_0', progress: 30, stage: 'downloading', downloaded: 3, total: 10 });
    expect(getState().downloadingVariant).toBe('q8_0');
    // The event's variant never replaces the one being downloaded.
    onModelDownloadProgress({ variant: 'f16', progress: 31, stage: 'downloading', downloaded: 3, total: 10 });
    expect(getState().downloadingVariant).toBe('q8_0');
  });
});

describe('pointerOutside', () => {
  const r = { left: 10, right: 20, top: 10, bottom: 20 };
  it.each([
    [10, 10, false],
    [19, 19, false],
    [20, 15, true], // the right edge is outside
    [15, 20, true],
    [9, 15, true],
    [15, 9, true],
  ])('(%d, %d) outside: %s', (x, y, outside) => {
    expect(pointerOutside(r, x, y)).toBe(outside);
  });
});
