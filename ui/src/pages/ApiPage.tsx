import { errorText, openUrl, writeClipboardText } from '../bridge';
import { showToast } from '../actions';
import { translate, useT, type TextKey } from '../i18n';
import { useAppState } from '../state';

export const MCP_PORT = 18182;
export const mcpEndpointUrl = `http://127.0.0.1:${MCP_PORT}/mcp`;
export const mcpGuideUrl = `http://127.0.0.1:${MCP_PORT}/api/agents.md`;

const TOOLS: [TextKey, TextKey][] = [
  ['mcp.toolLoadModel', 'mcp.toolLoadModelDesc'],
  ['mcp.toolOcrFile', 'mcp.toolOcrFileDesc'],
  ['mcp.toolOcrBase64', 'mcp.toolOcrBase64Desc'],
  ['mcp.toolGetStatus', 'mcp.toolGetStatusDesc'],
];

export const EXAMPLE = [
  `curl -X POST ${mcpEndpointUrl} \\`,
  '  -H "Content-Type: application/json" \\',
  "  -d '{",
  '    "jsonrpc": "2.0",',
  '    "id": 1,',
  '    "method": "tools/call",',
  '    "params": {',
  '      "name": "ocr_file",',
  '      "arguments": {',
  '        "image_path": "/path/to/image.png",',
  '        "task": "ocr"',
  '      }',
  '    }',
  "  }'",
].join('\n');

/** Opens the guide in the user's browser; the window stays on this page. */
export function openGuide(e: { preventDefault(): void }): void {
  e.preventDefault();
  openUrl(mcpGuideUrl).catch((err) => console.error('Failed to open the guide:', err));
}

export async function copyEndpoint(): Promise<void> {
  try {
    await writeClipboardText(mcpEndpointUrl);
    showToast(translate('mcp.copySuccess'), 'success');
  } catch (e) {
    console.error('Copy failed:', e);
    showToast(`${translate('result.copyFailed')}: ${errorText(e)}`, 'error');
  }
}

/** The API tab: where the agent server listens, its tools and an example request. */
export function ApiPage() {
  const t = useT();
  const modelLoading = useAppState((s) => s.modelLoading);
  return (
    <div className="api-page">
      <div className="pixel-card api-card api-service">
        <div>
          <h3 className="card-heading api-heading-tight">{t('mcp.status')}</h3>
          <div className="text-sm font-mono c-green">{t('mcp.running')}</div>
        </div>
        <div className="text-sm font-mono c-cyan">
          {t('mcp.port')}: {MCP_PORT}
        </div>
      </div>
      <div className="pixel-card api-card">
        <h3 className="card-heading">{t('mcp.endpoint')}</h3>
        <div className="api-endpoint-row">
          <code className="api-endpoint text-sm" data-testid="endpoint">
            {mcpEndpointUrl}
          </code>
          <button type="button" className="pixel-btn text-sm" disabled={modelLoading} onClick={() => void copyEndpoint()}>
            {t('mcp.copyEndpoint')}
          </button>
        </div>
        <div className="api-doc text-xs font-mono">
          {t('mcp.doc')}:{' '}
          <a className="api-link" href={mcpGuideUrl} target="_blank" rel="noopener noreferrer" onClick={openGuide}>
            {mcpGuideUrl}
          </a>
        </div>
      </div>
      <div className="pixel-card api-card">
        <h3 className="card-heading">{t('mcp.tools')}</h3>
        <div className="api-tools">
          {TOOLS.map(([name, desc]) => (
            <div key={name} className="api-tool">
              <code className="c-green">{t(name)}</code>
              <div className="api-tool-desc text-sm">{t(desc)}</div>
            </div>
          ))}
        </div>
      </div>
      <div className="pixel-card api-card">
        <h3 className="card-heading">{t('mcp.example')}</h3>
        <pre className="api-example text-xs">{EXAMPLE}</pre>
      </div>
    </div>
  );
}
