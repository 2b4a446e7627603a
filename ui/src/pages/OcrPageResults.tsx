// The OCR page's right column: the selected entry's page results and Copy.

import { invoke } from '../bridge';
import { showToast } from '../actions';
import { translate, useT, type TextKey } from '../i18n';
import { copySelectedResult, selectedEntryText, type ResultActions } from '../lib/export';
import { useAppState } from '../state';
import type { BatchEntry } from '../types';

export const resultActions: ResultActions = {
  invoke,
  toast: showToast,
  t: (key) => translate(key as TextKey),
  logError: (phrase, err) => console.error(phrase, err),
  now: () => new Date(),
  localTime: (now) => now.toLocaleString(),
};

export function ResultPane() {
  const t = useT();
  const entries = useAppState((s) => s.batchEntries);
  const selectedId = useAppState((s) => s.selectedEntryId);
  const processing = useAppState((s) => s.processing);
  const entry = selectedId === null ? undefined : entries.find((e) => e.id === selectedId);
  const text = selectedEntryText(entries, selectedId);
  return (
    <div className="ocr-results" data-testid="result-pane">
      <div className="ocr-results-head">
        <h2 className="ocr-heading">{t('batch.result')}</h2>
        {selectedId !== null && (
          <span className="ocr-results-name" data-testid="result-name">
            {entry?.name ?? ''}
          </span>
        )}
        {selectedId !== null && text !== '' && (
          <button
            type="button"
            className="pixel-tag ocr-copy"
            data-testid="copy"
            disabled={processing}
            onClick={() => void copySelectedResult(text, resultActions)}
          >
            {t('result.copy')}
          </button>
        )}
      </div>
      <div className="ocr-results-body" data-testid="result-body">
        <ResultBody entry={entry} selected={selectedId !== null} />
      </div>
    </div>
  );
}

function ResultBody({ entry, selected }: { entry?: BatchEntry; selected: boolean }) {
  const t = useT();
  if (!selected) return <div className="ocr-results-note ocr-faint">{'// ' + t('result.empty')}</div>;
  if (!entry) return null;
  if (entry.status === 'Pending') return <div className="ocr-results-note">{t('batch.pending')}</div>;
  if (entry.status === 'Processing') {
    return (
      <div className="ocr-results-note animate-pulse">
        {`${t('batch.processing')} ${entry.current_page}/${entry.total_pages}`}
      </div>
    );
  }
  if (entry.status === 'Error' && entry.error) {
    return <div className="ocr-results-error">{`${t('result.error')} ${entry.error}`}</div>;
  }
  if (entry.results.length === 0) return <div className="ocr-results-note ocr-faint">{t('result.empty')}</div>;
  return (
    <div className="ocr-results-pages">
      {entry.results.map((r, k) => (
        <div className="pixel-card ocr-page-card" key={k} data-testid="result-page">
          {entry.file_type === 'Pdf' && <div className="ocr-page-label">{`[${t('batch.page')} ${r.page}]`}</div>}
          {r.success ? (
            <div className="pixel-result">{r.text}</div>
          ) : (
            <div className="c-red">{`${t('result.error')} ${r.error ?? ''}`}</div>
          )}
        </div>
      ))}
    </div>
  );
}
