import { selectTab } from '../actions';
import { getLanguage, setLanguage, storeLanguage, useLanguage, useT, type TextKey } from '../i18n';
import { setState, useAppState, type Tab } from '../state';

const TABS: { tab: Tab; label: string; key: TextKey }[] = [
  { tab: 'ocr', label: '[1] ', key: 'nav.ocr' },
  { tab: 'history', label: '[2] ', key: 'nav.history' },
  { tab: 'mcp', label: '[3] ', key: 'nav.mcp' },
  { tab: 'models', label: '[4] ', key: 'modelManager.manage' },
];

/** Switches between Chinese and English (any other current code switches to Chinese). */
export function toggleLanguage(): void {
  const next = getLanguage() === 'zh' ? 'en' : 'zh';
  setLanguage(next);
  storeLanguage(next);
}

export function Header() {
  const t = useT();
  const language = useLanguage();
  const activeTab = useAppState((s) => s.activeTab);
  const version = useAppState((s) => s.appVersion);

  return (
    <header className="app-header">
      <h1 className="app-title neon-glow text-2xl font-bold tracking-wider">
        {'> '}
        {t('app.title')}
        <span className="app-cursor animate-flicker">_</span>
      </h1>
      <div className="app-header-right">
        <nav className="app-tabs">
          {TABS.map(({ tab, label, key }) => (
            <button
              key={tab}
              type="button"
              data-tab={tab}
              className={tab === activeTab ? 'pixel-tag pixel-tag-active text-xs' : 'pixel-tag text-xs c-cyan'}
              onClick={() => selectTab(tab)}
            >
              {label}
              {t(key)}
            </button>
          ))}
        </nav>
        <button type="button" className="pixel-tag text-xs c-magenta" data-testid="language-toggle" onClick={toggleLanguage}>
          {language === 'zh' ? 'EN' : '中'}
        </button>
        <button
          type="button"
          className="pixel-tag text-xs c-yellow"
          data-testid="version-button"
          title={t('updater.checkNow')}
          onClick={() => setState({ updaterOpen: true })}
        >
          {'v'}
          {version || '...'}
          {' ↑'}
        </button>
      </div>
    </header>
  );
}
