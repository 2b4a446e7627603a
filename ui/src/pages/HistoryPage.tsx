import { useT } from '../i18n';

export function HistoryPage() {
  const t = useT();
  return (
    <div className="pixel-card page-frame">
      <h2 className="text-xl c-magenta">{t('history.title')}</h2>
    </div>
  );
}
