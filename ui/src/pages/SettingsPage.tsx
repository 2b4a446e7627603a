import { confirmed, errorText, invoke, revealItemInDir } from '../bridge';
import { refreshModelList, refreshModelStatus, selectTab, showToast } from '../actions';
import { translate, useT } from '../i18n';
import { getState, setState, useAppState } from '../state';
import { formatBytes, partialPercent } from '../lib/format';
import { downloadEnded, downloadStarted } from '../startup';
import type { AppSettings, ModelInfo, ModelVariant } from '../types';

const TITLES: Record<ModelVariant, string> = {
  f16: 'PaddleOCR-VL 1.5 F16',
  q8_0: 'PaddleOCR-VL 1.5 Q8_0',
};

/**
 * Downloads one variant; only one download runs at a time. Asked for a variant whose download
 * the core already runs (one started before the page was reloaded), the core joins the call to
 * it, so the call ends as that download ends.
 */
export async function startDownload(variant: ModelVariant): Promise<void> {
  if (getState().downloadingVariant !== null) return;
  downloadStarted(variant);
  setState({ downloadingVariant: variant, downloadProgress: 0 });
  try {
    await invoke('download_model', { variant });
    showToast(translate('modelManager.downloadSuccess'), 'success');
  } catch (e) {
    console.error('Download failed:', e);
    showToast(`${translate('modelManager.downloadFailed')}: ${errorText(e)}`, 'error');
  }
  downloadEnded(variant);
  setState({ downloadingVariant: null });
  // However it ended, the file on disk changed: a failed try keeps what it wrote as the partial.
  void refreshModelList();
}

export async function deleteModelVariant(variant: ModelVariant): Promise<void> {
  if (!(await confirmed(translate('modelManager.deleteConfirm'), { title: translate('modelManager.delete') }))) return;
  try {
    await invoke('delete_model', { variant });
    showToast(translate('modelManager.deleteSuccess'), 'success');
    void refreshModelList();
  } catch (e) {
    console.error('Delete failed:', e);
    showToast(`${translate('modelManager.deleteFailed')}: ${errorText(e)}`, 'error');
  }
}

/** Loads a downloaded variant as the window's model, with the loading overlay over the page. */
export async function loadModelVariant(variant: ModelVariant): Promise<void> {
  const info = getState().modelList.find((m) => m.variant === variant);
  if (!info || !info.path) return;
  setState({ loadProgress: 0, loadStage: '', modelLoading: true });
  try {
    await invoke('load_model', { path: info.path });
    await refreshModelStatus();
    await refreshModelList();
    await invoke('set_last_loaded_model', { variant });
    setState((s) => ({ pageSettings: { ...s.pageSettings, last_loaded_model: variant } }));
    showToast(translate('model.loadSuccess'), 'success');
    selectTab('ocr');
  } catch (e) {
    console.error('Failed to load model:', e);
    showToast(`${translate('model.loadFailed')}: ${errorText(e)}`, 'error');
  } finally {
    setState({ modelLoading: false });
  }
}

/** Saves the whole settings record; answers the core's failure text, or null when it was saved. */
export async function storeSettings(settings: AppSettings): Promise<string | null> {
  try {
    await invoke('save_settings', { settings });
    setState({ pageSettings: settings });
    return null;
  } catch (e) {
    console.error('Failed to save settings:', e);
    return errorText(e);
  }
}

export async function toggleAutoLoad(): Promise<void> {
  const current = getState().pageSettings;
  const next = { ...current, auto_load_model: !current.auto_load_model };
  const failure = await storeSettings(next);
  if (failure !== null) {
    // The switch stays where it was; say why instead of claiming the change.
    showToast(failure, 'error');
    return;
  }
  showToast(translate(next.auto_load_model ? 'modelManager.autoLoadEnabled' : 'modelManager.autoLoadDisabled'), 'success');
}

export async function openModelsFolder(): Promise<void> {
  try {
    const dir = await invoke<string>('get_models_dir_path');
    await revealItemInDir(dir);
  } catch (e) {
    console.error('Failed to open models dir:', e);
    showToast(`${translate('modelManager.openDirFailed')}: ${errorText(e)}`, 'error');
  }
}

function ModelCard({ info }: { info: ModelInfo }) {
  const t = useT();
  const downloading = useAppState((s) => s.downloadingVariant);
  const progress = useAppState((s) => s.downloadProgress);
  const downloaded = useAppState((s) => s.downloadedBytes);
  const total = useAppState((s) => s.totalBytes);
  const modelLoading = useAppState((s) => s.modelLoading);
  const mine = downloading === info.variant;
  const showPartial = !info.downloaded && info.partial_bytes > 0 && !mine;

  return (
    <div className="pixel-card model-card" data-variant={info.variant}>
      <div className="model-head">
        <div>
          <h3 className="model-title font-mono">{TITLES[info.variant] ?? TITLES.q8_0}</h3>
          <p className="model-desc text-xs">{t(info.variant === 'f16' ? 'modelManager.f16Desc' : 'modelManager.q8Desc')}</p>
        </div>
        <div className="model-tags">
          {info.in_use && <span className="pixel-tag text-xs c-yellow animate-pulse">{t('modelManager.inUse')}</span>}
          {info.downloaded ? (
            <span className="pixel-tag text-xs c-green">{t('modelManager.downloaded')}</span>
          ) : (
            <span className="pixel-tag text-xs c-red">{t('modelManager.notDownloaded')}</span>
          )}
        </div>
      </div>
      <div className="model-size text-xs font-mono">
        {t('modelManager.size')}: {formatBytes(info.size_bytes)}
        {showPartial && (
          <span className="model-partial c-yellow">
            ({t('modelManager.partialDownload')}: {formatBytes(info.partial_bytes)} / {partialPercent(info.partial_bytes, info.size_bytes)}%)
          </span>
        )}
      </div>
      {mine && (
        <div className="model-progress" data-testid="download-progress">
          <div className="model-progress-line text-xs c-cyan">
            <span>
              {t('modelManager.progress')}: {progress}%
            </span>
            <span>
              {formatBytes(downloaded)} / {formatBytes(total)}
            </span>
          </div>
          <div className="model-progress-bar progress-track">
            <div className="progress-fill model-progress-fill" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
          </div>
        </div>
      )}
      <div className="model-buttons">
        {info.downloaded ? (
          <>
            <button
              type="button"
              className={`pixel-btn card-btn ${info.in_use ? 'pixel-btn-disabled' : 'pixel-btn-green'}`}
              disabled={modelLoading || info.in_use}
              onClick={() => void loadModelVariant(info.variant)}
            >
              {t(info.in_use ? 'modelManager.inUse' : 'modelManager.loadModel')}
            </button>
            <button
              type="button"
              className={`pixel-tag text-xs ${info.in_use ? 'tag-disabled' : 'c-red'}`}
              disabled={modelLoading || downloading !== null || info.in_use}
              onClick={() => void deleteModelVariant(info.variant)}
            >
              {t('modelManager.delete')}
            </button>
          </>
        ) : (
          <button
            type="button"
            className="pixel-btn pixel-btn-pink card-btn"
            disabled={downloading !== null}
            onClick={() => void startDownload(info.variant)}
          >
            {t(mine ? 'modelManager.downloading' : info.partial_bytes > 0 ? 'modelManager.resume' : 'modelManager.download')}
          </button>
        )}
      </div>
    </div>
  );
}

/** The Settings tab: the two model files, the automatic load and the models folder. */
export function SettingsPage() {
  const t = useT();
  const list = useAppState((s) => s.modelList);
  const settings = useAppState((s) => s.pageSettings);
  return (
    <div className="settings-page">
      <h2 className="settings-title">{t('modelManager.title')}</h2>
      {list.length === 0 ? (
        <div className="pixel-card settings-loading">Loading...</div>
      ) : (
        list.map((info) => <ModelCard key={info.variant} info={info} />)
      )}
      <div className="pixel-card settings-row">
        <div>
          <h3 className="settings-row-title text-sm font-mono">{t('modelManager.autoLoad')}</h3>
          <p className="settings-row-desc text-xs">{t('modelManager.autoLoadDesc')}</p>
          {settings.last_loaded_model !== null && (
            <p className="settings-last text-xs">Last: {settings.last_loaded_model === 'f16' ? 'F16' : 'Q8_0'}</p>
          )}
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={settings.auto_load_model}
          data-testid="auto-load-switch"
          className={`switch ${settings.auto_load_model ? 'switch-on' : ''}`}
          onClick={() => void toggleAutoLoad()}
        >
          <span className="switch-knob" />
        </button>
      </div>
      <div className="pixel-card settings-row">
        <div>
          <h3 className="settings-row-title text-sm font-mono">{t('modelManager.storageLocation')}</h3>
          <p className="settings-row-desc text-xs">{t('modelManager.storageLocationDesc')}</p>
        </div>
        <button type="button" className="pixel-btn pixel-btn-pink card-btn" onClick={() => void openModelsFolder()}>
          {t('modelManager.openDir')}
        </button>
      </div>
    </div>
  );
}
