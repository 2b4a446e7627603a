// The OCR tab: on the left the model status, the task picker, the file list and Start/Stop;
// on the right the result pane. Everything it shows is page-wide state of the root view.

import { invoke } from '../bridge';
import { selectTab, showToast } from '../actions';
import { dragHandlers } from '../handlers';
import { useT, translate, type TextKey } from '../i18n';
import { removeEntry, runBatch, stopBatch, type RunDeps } from '../lib/batch';
import { getState, setState, useAppState } from '../state';
import type { BatchEntry, TaskType } from '../types';
import { addFilesFromDialog } from './OcrPageInput';
import { ResultPane } from './OcrPageResults';
import './OcrPage.css';

export { OcrExportDialog as ExportDialog } from './OcrPageExport';

const TASKS: { task: TaskType; mark: string; key: TextKey }[] = [
  { task: 'Ocr', mark: '[A]', key: 'task.ocr' },
  { task: 'Table', mark: '[#]', key: 'task.table' },
  { task: 'Formula', mark: '[∑]', key: 'task.formula' },
  { task: 'Chart', mark: '[~]', key: 'task.chart' },
];

// The run reads the list, the stop flag and the task from the state as it stands at
// each step, never from a render's snapshot.
export const runDeps: RunDeps = {
  invoke,
  entries: () => getState().batchEntries,
  update: (change) => setState((s) => ({ batchEntries: change(s.batchEntries) })),
  stopRequested: () => getState().stopRequested,
  toast: showToast,
  t: (key) => translate(key as TextKey),
  logError: (phrase, err) => console.error(phrase, err),
};

export async function startRun(): Promise<void> {
  const s = getState();
  if (s.batchEntries.length === 0 || s.processing) return;
  setState({ processing: true, stopRequested: false });
  try {
    await runBatch(s.selectedTask, runDeps);
  } finally {
    setState({ processing: false });
  }
}

export function stopRun(): Promise<void> {
  return stopBatch(() => setState({ stopRequested: true }), runDeps);
}

function removeOne(id: string): void {
  setState((s) => {
    const next = removeEntry(s.batchEntries, s.selectedEntryId, id);
    return { batchEntries: next.entries, selectedEntryId: next.selectedId };
  });
}

export function OcrPage() {
  const t = useT();
  const s = useAppState();
  const busy = s.modelLoading || s.processing;
  const entries = s.batchEntries;
  const addFiles = () => {
    if (!busy) void addFilesFromDialog(invoke);
  };

  return (
    <>
      <section className="ocr-left" data-testid="ocr-left">
        <div className="ocr-left-scroll">
          <StatusCard />
          <div className="pixel-card ocr-card">
            <h2 className="ocr-heading">{t('task.title')}</h2>
            <div className="ocr-tasks">
              {TASKS.map(({ task, mark, key }) => (
                <button
                  type="button"
                  key={task}
                  data-task={task}
                  className={task === s.selectedTask ? 'pixel-tag pixel-tag-active' : 'pixel-tag ocr-cyan-tag'}
                  disabled={busy}
                  onClick={() => setState({ selectedTask: task })}
                >
                  {`${mark} ${t(key)}`}
                </button>
              ))}
            </div>
          </div>
          <div
            className={'pixel-card ocr-card ocr-files' + (s.dragActive ? ' pixel-dropzone-active' : '')}
            data-testid="file-list"
            {...dragHandlers}
          >
            <div className="ocr-files-head">
              <h2 className="ocr-heading">{t('batch.fileList')}</h2>
              <div className="ocr-files-buttons">
                <button
                  type="button"
                  className="pixel-tag ocr-small ocr-green-tag"
                  data-testid="add-files"
                  disabled={busy}
                  onClick={addFiles}
                >
                  {'+ ' + t('batch.addFiles')}
                </button>
                {entries.some((e) => e.status === 'Done') && (
                  <button
                    type="button"
                    className="pixel-tag ocr-small ocr-yellow-tag"
                    data-testid="export"
                    disabled={busy}
                    onClick={() => setState({ exportDialogOpen: true })}
                  >
                    {t('batch.exportAll')}
                  </button>
                )}
                {entries.length > 0 && (
                  <button
                    type="button"
                    className="pixel-tag ocr-small ocr-red-tag"
                    data-testid="clear"
                    disabled={busy}
                    onClick={() => setState({ batchEntries: [], selectedEntryId: null })}
                  >
                    {t('batch.clearAll')}
                  </button>
                )}
              </div>
            </div>
            {entries.length === 0 ? (
              <div className="ocr-dropbox" onClick={addFiles}>
                {s.dragActive ? (
                  <span className="c-magenta animate-pulse-neon">{`>>> ${t('batch.dropHint')} <<<`}</span>
                ) : (
                  <>
                    <div>{t('batch.pasteHint')}</div>
                    <div className="ocr-faint">{t('batch.pdfSupport')}</div>
                  </>
                )}
              </div>
            ) : (
              <div className="ocr-rows">
                {entries.map((e) => (
                  <EntryRow key={e.id} entry={e} selected={e.id === s.selectedEntryId} processing={s.processing} />
                ))}
              </div>
            )}
          </div>
        </div>
        <div className="ocr-run-bar">
          {s.processing ? (
            <button type="button" className="pixel-btn ocr-stop" data-testid="stop" onClick={() => void stopRun()}>
              <span className="animate-pulse">{'[X] ' + t('batch.stop')}</span>
            </button>
          ) : (
            <button
              type="button"
              className="pixel-btn pixel-btn-green ocr-start"
              data-testid="start"
              disabled={!s.modelLoaded || entries.length === 0}
              onClick={() => void startRun()}
            >
              {t('batch.execute')}
            </button>
          )}
        </div>
      </section>
      <section className="ocr-right">
        <ResultPane />
      </section>
    </>
  );
}

function StatusCard() {
  const t = useT();
  const s = useAppState();
  const loading = s.autoLoading || s.modelLoading;
  return (
    <div className="pixel-card ocr-card ocr-status" data-testid="model-status">
      <div className="ocr-status-text">
        <h2 className="ocr-heading">{t('model.status')}</h2>
        {loading ? (
          <div>
            <span className="c-yellow animate-pulse">{t(s.autoLoading ? 'model.autoLoading' : 'model.loading')}</span>
            {s.loadStage !== '' && <span className="ocr-stage">{s.loadStage}</span>}
            <div className="progress-track ocr-load-bar">
              <div className="progress-fill ocr-load-fill" style={{ width: `${s.loadProgress}%` }} />
            </div>
            <span className="ocr-load-num">{`${s.loadProgress}%`}</span>
          </div>
        ) : s.modelLoaded ? (
          <div className="c-green">{t('model.online')}</div>
        ) : (
          <div className="c-red">{t('model.offline')}</div>
        )}
      </div>
      <button type="button" className="pixel-tag ocr-small ocr-cyan-tag" onClick={() => selectTab('models')}>
        {t('modelManager.manage')}
      </button>
    </div>
  );
}

function EntryRow({ entry, selected, processing }: { entry: BatchEntry; selected: boolean; processing: boolean }) {
  const running = entry.status === 'Processing';
  const share = entry.total_pages > 0 ? (entry.current_page / entry.total_pages) * 100 : 0;
  return (
    <div
      className={'ocr-row' + (selected ? ' ocr-row-selected' : '')}
      data-testid="entry-row"
      data-id={entry.id}
      data-status={entry.status}
      onClick={() => setState({ selectedEntryId: entry.id })}
    >
      <div className="ocr-row-line">
        <span className="c-magenta ocr-row-tag">{entry.file_type === 'Pdf' ? '[PDF]' : '[IMG]'}</span>
        <span className="ocr-row-name" title={entry.name}>
          {entry.name}
        </span>
        <span className="ocr-row-mark" data-testid="entry-mark">
          <StatusMark entry={entry} />
        </span>
        <button
          type="button"
          className="ocr-row-remove"
          data-testid="remove"
          disabled={processing}
          onClick={(e) => {
            e.stopPropagation();
            removeOne(entry.id);
          }}
        >
          [x]
        </button>
      </div>
      {running && (
        <div className="progress-track ocr-row-bar">
          <div className="progress-fill" style={{ width: `${share}%` }} />
        </div>
      )}
    </div>
  );
}

function StatusMark({ entry }: { entry: BatchEntry }) {
  const t = useT();
  switch (entry.status) {
    case 'Pending':
      return <span className="c-yellow">{t('batch.pending')}</span>;
    case 'Processing':
      return <span className="c-cyan animate-pulse">{`${entry.current_page}/${entry.total_pages}`}</span>;
    case 'Done':
      return <span className="c-green">{t('batch.done')}</span>;
    default:
      return <span className="c-red">{t('batch.error')}</span>;
  }
}
