import { confirmed, errorText, invoke } from '../bridge';
import { loadHistoryList, showToast } from '../actions';
import { translate, useT, type TextKey } from '../i18n';
import { setState, useAppState } from '../state';
import { formatDuration, formatTime, successMark } from '../lib/format';
import type { BatchFileRecord, HistoryListItem, HistoryRecord, TaskType } from '../types';

export const TASK_LABELS: Record<TaskType, TextKey> = {
  Ocr: 'task.ocr',
  Table: 'task.table',
  Formula: 'task.formula',
  Chart: 'task.chart',
};

/** Opens a record: its detail, and its image when one is kept and the web view can show it. */
export async function openHistoryRecord(id: string): Promise<void> {
  let record: HistoryRecord;
  try {
    record = await invoke<HistoryRecord>('get_history_detail', { id });
  } catch (e) {
    console.error('Failed to load history detail:', e);
    showToast(translate('history.loadFailed'), 'error');
    return;
  }
  let image: string | null = null;
  try {
    const url = await invoke<string>('get_history_image', { id });
    // A batch may keep a PDF as its first file: that is no image to show.
    if (typeof url === 'string' && url.startsWith('data:image/')) image = url;
  } catch {
    // No image kept (or unreadable): the detail shows without one.
  }
  setState({ historyDetail: record, historyImage: image });
}

export async function deleteHistoryRecord(id: string): Promise<void> {
  try {
    await invoke('delete_history', { id });
  } catch (e) {
    console.error('Failed to delete history:', e);
    showToast(`${translate('modelManager.deleteFailed')}: ${errorText(e)}`, 'error');
    return;
  }
  showToast(translate('history.deleteSuccess'), 'success');
  setState({ historyDetail: null, historyImage: null });
  await loadHistoryList();
}

export async function clearAllHistory(): Promise<void> {
  if (!(await confirmed(translate('history.clearConfirm'), { title: translate('history.clearAll') }))) return;
  try {
    await invoke('clear_history');
  } catch (e) {
    console.error('Failed to clear history:', e);
    showToast(errorText(e), 'error');
    return;
  }
  showToast(translate('history.clearSuccess'), 'success');
  setState({ historyList: [], historyDetail: null, historyImage: null });
}

function Mark({ success }: { success: boolean }) {
  const { mark, className } = successMark(success);
  return <span className={className}>{mark}</span>;
}

function ListRow({ item }: { item: HistoryListItem }) {
  const t = useT();
  return (
    <button type="button" className="pixel-card history-row" onClick={() => void openHistoryRecord(item.id)}>
      <div className="history-row-head">
        <span className="history-row-task">
          <Mark success={item.success} />
          <span className="text-sm c-magenta">{t(TASK_LABELS[item.task] ?? 'task.ocr')}</span>
        </span>
        <span className="text-sm dim-50">{formatTime(item.timestamp)}</span>
      </div>
      <div className="history-row-preview c-cyan">{item.preview || '...'}</div>
    </button>
  );
}

function ListView({ list }: { list: HistoryListItem[] }) {
  const t = useT();
  return (
    <div className="history-list">
      <div className="page-head">
        <h2 className="page-title">{t('history.title')}</h2>
        {list.length > 0 && (
          <button type="button" className="pixel-tag c-red" onClick={() => void clearAllHistory()}>
            {t('history.clearAll')}
          </button>
        )}
      </div>
      {list.length === 0 ? (
        <div className="pixel-card history-empty dim-50">{t('history.empty')}</div>
      ) : (
        <div className="history-rows">
          {list.map((item) => (
            <ListRow key={item.id} item={item} />
          ))}
        </div>
      )}
    </div>
  );
}

function FileBlock({ file }: { file: BatchFileRecord }) {
  return (
    <div className="history-file">
      <div className="history-file-head">
        <span className="text-sm c-magenta">{file.file_type === 'Pdf' ? '[PDF]' : '[IMG]'}</span>
        <span className="history-file-name text-sm c-cyan">{file.name}</span>
        <Mark success={file.success} />
      </div>
      {file.success ? <div className="pixel-result">{file.text}</div> : <div className="c-red history-file-error">{file.error}</div>}
    </div>
  );
}

function DetailView({ record, image }: { record: HistoryRecord; image: string | null }) {
  const t = useT();
  const hasDuration = typeof record.duration_ms === 'number' && record.duration_ms > 0;
  return (
    <div className="history-detail">
      <div className="page-head">
        <button type="button" className="pixel-tag c-cyan" onClick={() => setState({ historyDetail: null, historyImage: null })}>
          {'< '}
          {t('history.back')}
        </button>
        <button type="button" className="pixel-tag c-red" onClick={() => void deleteHistoryRecord(record.id)}>
          {t('history.delete')}
        </button>
      </div>
      {image && (
        <div className="pixel-card history-card">
          <h3 className="card-label">{t('history.image')}</h3>
          <div className="history-image-frame" onClick={() => setState({ previewImage: image, imagePreviewOpen: true })}>
            <img className="history-image" src={image} alt="History" />
          </div>
        </div>
      )}
      <div className="pixel-card history-card">
        <dl className="history-facts">
          <dt>{t('history.taskType')}:</dt>
          <dd>{t(TASK_LABELS[record.task] ?? 'task.ocr')}</dd>
          <dt>{t('history.time')}:</dt>
          <dd>{formatTime(record.timestamp)}</dd>
          {hasDuration && (
            <>
              <dt>{t('history.duration')}:</dt>
              <dd>{formatDuration(record.duration_ms!)}</dd>
            </>
          )}
          {record.file_count > 1 && (
            <>
              <dt>{t('history.fileCount')}:</dt>
              <dd>{record.file_count}</dd>
            </>
          )}
        </dl>
      </div>
      <div className="pixel-card history-card">
        <h3 className="card-label">{t('history.result')}</h3>
        {record.files.length > 0 ? (
          <div className="history-files">
            {record.files.map((file, i) => (
              <FileBlock key={i} file={file} />
            ))}
          </div>
        ) : record.success ? (
          <div className="pixel-result history-text">{record.text}</div>
        ) : (
          <div className="history-error c-red">{record.error}</div>
        )}
      </div>
    </div>
  );
}

/** The History tab: the list of kept runs, or the one that is open. */
export function HistoryPage() {
  const list = useAppState((s) => s.historyList);
  const detail = useAppState((s) => s.historyDetail);
  const image = useAppState((s) => s.historyImage);
  return detail ? <DetailView record={detail} image={image} /> : <ListView list={list} />;
}
