import './UpdateDialog.css';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  checkForUpdate,
  downloadAndInstallUpdate,
  errorText,
  restartApp,
  type UpdateDownloadMessage,
  type UpdateInfo,
} from '../bridge';
import { useT, type TextKey } from '../i18n';

export type UpdateStatus = 'checking' | 'noUpdate' | 'available' | 'downloading' | 'ready' | 'error' | 'managed';

/** A byte count in 1024-based units with one decimal: "1023 B", "1.0 KB", "2048.0 MB". */
export function formatUpdateBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** The per cent of `size` that `received` makes, halves rounded up; null when no size was announced. */
export function updatePercent(received: number, size: number): number | null {
  return size > 0 ? Math.round((received * 100) / size) : null;
}

/** A view's centred head: a large sign over one line of text, and what follows beneath. */
function Outcome({ sign, signClass, text, textClass = 'c-cyan', children }: {
  sign: string;
  signClass: string;
  text: string;
  textClass?: string;
  children?: ReactNode;
}) {
  return (
    <div className="update-center">
      <div className={`update-mark ${signClass}`}>{sign}</div>
      <p className={textClass}>{text}</p>
      {children}
    </div>
  );
}

/**
 * The update dialog: checks for a newer release when it opens, shows it, downloads and installs it
 * with a progress bar and relaunches the program. Its state lives only while it is open; answers
 * that arrive after it closed reach no view.
 */
export function UpdateDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [status, setStatus] = useState<UpdateStatus>('checking');
  const [foundUpdate, setFoundUpdate] = useState<UpdateInfo | null>(null);
  const [percent, setPercent] = useState(0);
  const [received, setReceived] = useState(0);
  const [size, setSize] = useState(0);
  const [error, setError] = useState<string | null>(null);
  // The error view's heading: the step that failed.
  const [failedStep, setFailedStep] = useState<TextKey>('updater.checkFailed');
  // The download's counters as they stand at each channel message, which may come faster than
  // renders; the states above only mirror them for the view. When the call fails, `asked`,
  // `started` and `finished` tell whether the package had been asked for, whether its first byte
  // had come and whether it had come whole.
  const counters = useRef({ received: 0, size: 0, asked: false, started: false, finished: false });
  const open = useRef(true);

  const fail = (phrase: string, e: unknown, step: TextKey) => {
    console.error(phrase, e);
    if (!open.current) return;
    setError(errorText(e));
    setFailedStep(step);
    setStatus('error');
  };

  const checkNow = async () => {
    setStatus('checking');
    setError(null);
    let update: UpdateInfo | null;
    try {
      update = await checkForUpdate();
    } catch (e) {
      fail('Update check failed:', e, 'updater.checkFailed');
      return;
    }
    if (!open.current) return;
    if (update) {
      setFoundUpdate(update);
      setStatus('available');
    } else {
      setStatus('noUpdate');
    }
  };

  const onDownloadMessage = (message: UpdateDownloadMessage) => {
    if (!open.current) return;
    const c = counters.current;
    if (message.event === 'Connecting') {
      c.asked = true;
    } else if (message.event === 'Started') {
      c.started = true;
      c.size = message.data?.contentLength ?? 0;
      setSize(c.size);
    } else if (message.event === 'Progress') {
      c.received += message.data.chunkLength;
      setReceived(c.received);
      const p = updatePercent(c.received, c.size);
      if (p !== null) setPercent(p);
    } else if (message.event === 'Finished') {
      // The installation follows; the view waits for the call to return.
      c.finished = true;
    }
  };

  const installUpdate = async () => {
    if (!foundUpdate) return;
    counters.current = { received: 0, size: 0, asked: false, started: false, finished: false };
    setPercent(0);
    setReceived(0);
    setSize(0);
    setStatus('downloading');
    try {
      await downloadAndInstallUpdate(onDownloadMessage);
    } catch (e) {
      const { asked, started, finished } = counters.current;
      // The shell refuses, before fetching anything, to replace a program this user may not
      // write; that is no failure to retry, its package manager brings the update.
      if (foundUpdate.packageManaged === true && !started) {
        console.error('Download failed:', e);
        if (open.current) setStatus('managed');
        return;
      }
      // From the package's request until it is whole, whether or not a byte had come (a refused
      // connection, an HTTP error, a package declared too large, a broken body), the download
      // failed; a refusal before the request, the signature check and the replacing failed the
      // install.
      const fetching = (asked || started) && !finished;
      fail('Download failed:', e, fetching ? 'updater.downloadFailed' : 'updater.installFailed');
      return;
    }
    if (open.current) setStatus('ready');
  };

  const relaunchApp = async () => {
    try {
      await restartApp();
    } catch (e) {
      fail('Relaunch failed:', e, 'updater.restartFailed');
    }
  };

  useEffect(() => {
    open.current = true;
    void checkNow();
    return () => {
      open.current = false;
    };
  }, []);

  const laterTag = (
    <button type="button" className="pixel-tag update-later text-sm" onClick={onClose}>
      {t('updater.later')}
    </button>
  );

  let view;
  switch (status) {
    case 'checking':
      view = (
        <div className="update-center update-checking">
          <p className="c-cyan animate-pulse">{t('updater.checking')}</p>
          <div className="update-spinner animate-spin" data-testid="update-spinner" />
        </div>
      );
      break;
    case 'noUpdate':
      view = (
        <>
          <Outcome sign="✓" signClass="text-4xl c-green" text={t('updater.noUpdate')} />
          <button type="button" className="pixel-btn update-wide text-sm" onClick={onClose}>
            {t('updater.later')}
          </button>
        </>
      );
      break;
    case 'available':
      view = (
        <>
          <Outcome sign="↑" signClass="text-2xl c-yellow" text={t('updater.available')} />
          <div className="update-box">
            <div className="update-row">
              <span className="c-magenta">{t('updater.currentVersion')}:</span>
              <span className="font-mono c-cyan" data-testid="update-current">
                {foundUpdate?.currentVersion}
              </span>
            </div>
            <div className="update-row">
              <span className="c-magenta">{t('updater.newVersion')}:</span>
              <span className="font-mono c-green" data-testid="update-new">
                {foundUpdate?.version}
              </span>
            </div>
          </div>
          {foundUpdate?.body ? (
            <div className="update-box" data-testid="update-notes">
              <div className="text-xs c-magenta">{t('updater.releaseNotes')}:</div>
              <div className="update-notes text-xs">{foundUpdate.body}</div>
            </div>
          ) : null}
          <div className="update-buttons">
            {laterTag}
            <button type="button" className="pixel-btn pixel-btn-green text-sm" onClick={installUpdate}>
              {t('updater.install')}
            </button>
          </div>
        </>
      );
      break;
    case 'downloading':
      view = (
        <div className="update-downloading">
          <p className="update-center-text c-cyan">{t('updater.downloading')}</p>
          <div className="update-bar progress-track" data-testid="update-bar">
            <div className="progress-fill" style={{ width: `${percent}%` }} />
          </div>
          <div className="update-progress text-xs">
            <span data-testid="update-percent">
              {t('updater.downloadProgress')}: {percent}%
            </span>
            <span data-testid="update-bytes">
              {formatUpdateBytes(received)} / {formatUpdateBytes(size)}
            </span>
          </div>
        </div>
      );
      break;
    case 'ready':
      view = (
        <>
          <Outcome sign="✓" signClass="text-4xl c-green" text={t('updater.readyToInstall')} />
          <button type="button" className="pixel-btn pixel-btn-green update-wide text-sm" onClick={relaunchApp}>
            {t('updater.install')}
          </button>
        </>
      );
      break;
    case 'error':
      view = (
        <>
          <Outcome sign="!" signClass="text-4xl c-red" text={t(failedStep)} textClass="c-red">
            {error ? (
              <div className="update-error text-xs" data-testid="update-error">
                {error}
              </div>
            ) : null}
          </Outcome>
          <div className="update-buttons">
            {laterTag}
            <button type="button" className="pixel-btn text-sm" onClick={checkNow}>
              {t('updater.checkNow')}
            </button>
          </div>
        </>
      );
      break;
    case 'managed':
      view = (
        <>
          <Outcome sign="i" signClass="text-4xl c-yellow" text={t('updater.packageManaged')}>
            <p className="update-managed text-xs">{t('updater.packageManagedDesc')}</p>
          </Outcome>
          <button type="button" className="pixel-btn update-wide text-sm" onClick={onClose}>
            {t('updater.later')}
          </button>
        </>
      );
      break;
  }

  return (
    <div className="overlay overlay-dialog" data-testid="update-dialog" onClick={onClose}>
      <div
        className="dialog-panel update-panel"
        role="dialog"
        aria-modal="true"
        data-status={status}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="update-header">
          <h2 className="text-lg c-magenta">{t('updater.title')}</h2>
          <button type="button" className="close-x" onClick={onClose}>
            [X]
          </button>
        </div>
        <div className="update-body">{view}</div>
      </div>
    </div>
  );
}
