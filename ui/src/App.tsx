import { useEffect } from 'react';
import { onShellPasteImage } from './bridge';
import { setState, useAppState } from './state';
import { startUp } from './startup';
import { Header } from './components/Header';
import { ToastView } from './components/Toast';
import { WelcomeDialog } from './components/WelcomeDialog';
import { DropOverlay, ImagePreviewOverlay, ModelLoadingOverlay } from './components/Overlays';
import { UpdateDialog } from './components/UpdateDialog';
import { ExportDialog, OcrPage } from './pages/OcrPage';
import { dragHandlers, handlePaste } from './handlers';
import { takePastedImage } from './lib/intake';
import { HistoryPage } from './pages/HistoryPage';
import { SettingsPage } from './pages/SettingsPage';
import { ApiPage } from './pages/ApiPage';

function Body() {
  const activeTab = useAppState((s) => s.activeTab);
  if (activeTab === 'mcp' || activeTab === 'history' || activeTab === 'models') {
    const page = activeTab === 'mcp' ? <ApiPage /> : activeTab === 'history' ? <HistoryPage /> : <SettingsPage />;
    return (
      <div className="app-body">
        <div className="app-scroll">
          <div className="app-page">{page}</div>
        </div>
      </div>
    );
  }
  return (
    <div className="app-body">
      <OcrPage />
    </div>
  );
}

export function App() {
  const s = useAppState();

  useEffect(() => {
    onShellPasteImage(takePastedImage);
    const stop = startUp(handlePaste);
    return () => {
      stop();
      onShellPasteImage(null);
    };
  }, []);

  return (
    <main className="app-root" {...dragHandlers}>
      <div className="app-grid" />
      {s.toast && <ToastView toast={s.toast} />}
      {s.dragActive && <DropOverlay />}
      {s.welcomeOpen && <WelcomeDialog />}
      {s.updaterOpen && <UpdateDialog onClose={() => setState({ updaterOpen: false })} />}
      {s.modelLoading && <ModelLoadingOverlay />}
      {s.imagePreviewOpen && s.previewImage && <ImagePreviewOverlay image={s.previewImage} />}
      {s.exportDialogOpen && <ExportDialog />}
      <Header />
      <Body />
    </main>
  );
}
