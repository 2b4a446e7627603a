// The export dialog: four layouts, one button each; a click outside the card or on "[X]"
// closes it. The entries are read once, at the click.

import { useT, type TextKey } from '../i18n';
import { exportResults, type ExportFormat } from '../lib/export';
import { getState, setState } from '../state';
import { resultActions } from './OcrPageResults';

const BUTTONS: { format: ExportFormat; tag: string; key: TextKey }[] = [
  { format: 'txt', tag: '[TXT]', key: 'batch.formatTxt' },
  { format: 'md', tag: '[MD]', key: 'batch.formatMd' },
  { format: 'json', tag: '[JSON]', key: 'batch.formatJson' },
  { format: 'csv', tag: '[CSV]', key: 'batch.formatCsv' },
];

const close = () => setState({ exportDialogOpen: false });

async function exportAs(format: ExportFormat): Promise<void> {
  if (await exportResults(format, getState().batchEntries, resultActions)) close();
}

export function OcrExportDialog() {
  const t = useT();
  return (
    <div className="overlay overlay-export" data-testid="export-dialog" onClick={close}>
      <div className="pixel-card ocr-export-card" onClick={(e) => e.stopPropagation()}>
        <div className="ocr-export-title">
          <h2 className="ocr-heading">{t('batch.exportTitle')}</h2>
          <button type="button" className="close-x" onClick={close}>
            [X]
          </button>
        </div>
        <p className="ocr-export-desc">{t('batch.exportDesc')}</p>
        <div className="ocr-export-grid">
          {BUTTONS.map((b) => (
            <button
              type="button"
              key={b.format}
              className="pixel-btn ocr-export-btn"
              data-format={b.format}
              onClick={() => void exportAs(b.format)}
            >
              <span className="c-green">{b.tag}</span> {t(b.key)}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
