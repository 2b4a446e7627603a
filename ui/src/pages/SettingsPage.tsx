import { useT } from '../i18n';

export function SettingsPage() {
  const t = useT();
  return (
    <div className="pixel-card page-frame">
      <h2 className="text-xl c-magenta">{t('modelManager.title')}</h2>
    </div>
  );
}
