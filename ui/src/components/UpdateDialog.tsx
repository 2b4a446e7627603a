import { useT } from '../i18n';

/** The update dialog's frame; closing it (backdrop, "[X]") calls `onClose`. */
export function UpdateDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  return (
    <div className="overlay overlay-dialog" data-testid="update-dialog" onClick={onClose}>
      <div className="dialog-panel update-panel" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <div className="update-header">
          <h2 className="text-lg c-magenta">{t('updater.title')}</h2>
          <button type="button" className="close-x" onClick={onClose}>
            [X]
          </button>
        </div>
      </div>
    </div>
  );
}
