import { useT } from '../i18n';

export function ApiPage() {
  const t = useT();
  return (
    <div className="pixel-card page-frame">
      <h2 className="text-xl c-magenta">{t('mcp.status')}</h2>
    </div>
  );
}
