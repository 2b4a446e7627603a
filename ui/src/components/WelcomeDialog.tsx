import { setLanguage, storeLanguage, useLanguage, useT, type TextKey } from '../i18n';
import { dismissWelcome } from '../startup';

const STEPS: [string, TextKey, TextKey][] = [
  ['1', 'welcome.step1Title', 'welcome.step1Desc'],
  ['2', 'welcome.step2Title', 'welcome.step2Desc'],
  ['3', 'welcome.step3Title', 'welcome.step3Desc'],
  ['4', 'welcome.step4Title', 'welcome.step4Desc'],
];

function chooseLanguage(code: 'zh' | 'en'): void {
  setLanguage(code);
  storeLanguage(code);
}

/** The first-visit dialog; only its start button closes it. */
export function WelcomeDialog() {
  const t = useT();
  const language = useLanguage();
  const langButton = (code: 'zh' | 'en', label: string) => (
    <button
      type="button"
      className={`welcome-lang ${language === code ? 'welcome-lang-current' : ''}`}
      onClick={() => chooseLanguage(code)}
    >
      {label}
    </button>
  );

  return (
    <div className="overlay overlay-dialog" data-testid="welcome-dialog">
      <div className="dialog-panel welcome-panel" role="dialog" aria-modal="true">
        <div className="welcome-bar text-xs">
          <span className="welcome-lang-hint">{t('welcome.langHint')}:</span>
          {langButton('zh', '中文')}
          {langButton('en', 'EN')}
        </div>
        <div className="welcome-body">
          <div className="welcome-head">
            <h2 className="text-2xl font-bold c-cyan">{t('welcome.title')}</h2>
            <p className="text-sm c-magenta">{t('welcome.subtitle')}</p>
          </div>
          <p className="welcome-intro text-sm">{t('welcome.intro')}</p>
          <ol className="welcome-steps">
            {STEPS.map(([digit, title, desc]) => (
              <li key={digit} className="welcome-step">
                <span className="welcome-badge">{digit}</span>
                <div>
                  <div className="text-sm font-medium c-cyan">{t(title)}</div>
                  <div className="welcome-step-desc text-xs">{t(desc)}</div>
                </div>
              </li>
            ))}
          </ol>
          <button type="button" className="welcome-start" onClick={dismissWelcome}>
            {t('welcome.startBtn')}
          </button>
        </div>
      </div>
    </div>
  );
}
