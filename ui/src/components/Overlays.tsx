import { useT } from '../i18n';
import { setState, useAppState } from '../state';

/** Shown while something is dragged over the page; lets every drag event through. */
export function DropOverlay() {
  const t = useT();
  return (
    <div className="overlay overlay-drop" data-testid="drop-overlay">
      <div className="drop-content">
        <div className="drop-arrow text-6xl animate-pulse">↓</div>
        <div className="drop-hint text-xl font-mono animate-pulse-neon">{t('batch.dropHint')}</div>
      </div>
    </div>
  );
}

/** Covers the page while a load started on the Settings page runs; it cannot be dismissed. */
export function ModelLoadingOverlay() {
  const progress = useAppState((s) => s.loadProgress);
  const stage = useAppState((s) => s.loadStage);
  return (
    <div className="overlay overlay-loading" data-testid="loading-overlay">
      <div className="loading-content">
        <div className="loading-percent text-4xl font-mono">{progress}%</div>
        <div className="loading-stage text-sm font-mono">{stage ? `[ ${stage} ]` : ''}</div>
        <div className="loading-bar progress-track">
          <div className="progress-fill" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
        </div>
      </div>
    </div>
  );
}

/** The opened history record's image, as large as the window allows; any click closes it. */
export function ImagePreviewOverlay({ image }: { image: string }) {
  const t = useT();
  const close = () => setState({ imagePreviewOpen: false });
  return (
    <div className="overlay overlay-preview" data-testid="image-preview" onClick={close}>
      <div className="preview-box">
        <img className="preview-image" src={image} alt={t('input.imagePreview')} />
        <button
          type="button"
          className="preview-close close-x text-2xl font-bold"
          onClick={(e) => {
            e.stopPropagation();
            close();
          }}
        >
          [X]
        </button>
      </div>
    </div>
  );
}
