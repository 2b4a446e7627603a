import './styles/theme.css';
import './styles/app.css';
import './styles/pages.css';
import { createRoot } from 'react-dom/client';
import { initLanguage } from './i18n';
import { App } from './App';

// The texts are set up before the first render, so even the first screen is in the stored language.
initLanguage();
createRoot(document.getElementById('root')!).render(<App />);
