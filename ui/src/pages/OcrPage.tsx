import { useT } from '../i18n';
import { setState, useAppState } from '../state';
import { dragHandlers } from '../handlers';

/** The OCR tab: the file list on the left third, the selected entry's results on the right. */
export function OcrPage() {
  const t = useT();
  const entries = useAppState((s) => s.batchEntries);
  const dragActive = useAppState((s) => s.dragActive);
  return (
    <>
      <section className="ocr-left">
        <div className={`pixel-card ocr-files ${dragActive ? 'pixel-dropzone-active' : ''}`} {...dragHandlers}>
          <h2 className="c-magenta">{t('batch.fileList')}</h2>
          <ul>
            {entries.map((e) => (
              <li key={e.id} data-entry-id={e.id}>
                {e.name}
              </li>
            ))}
          </ul>
        </div>
      </section>
      <section className="ocr-right">
        <div className="pixel-card ocr-result">
          <h2 className="c-magenta">{t('batch.result')}</h2>
        </div>
      </section>
    </>
  );
}

/** The export dialog; a click on its backdrop closes it. */
export function ExportDialog() {
  const t = useT();
  return (
    <div className="overlay overlay-export" onClick={() => setState({ exportDialogOpen: false })}>
      <div className="pixel-card" onClick={(e) => e.stopPropagation()}>
        <h2 className="c-magenta">{t('batch.exportTitle')}</h2>
      </div>
    </div>
  );
}
