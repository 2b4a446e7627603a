import type { Toast } from '../state';

export function ToastView({ toast }: { toast: Toast }) {
  const success = toast.type === 'success';
  return (
    <div role="status" className={`app-toast pixel-toast ${success ? 'pixel-toast-success' : 'pixel-toast-error'}`}>
      {success ? '>> ' : '!! '}
      {toast.message}
    </div>
  );
}
