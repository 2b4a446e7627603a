// The page's only way to the desktop shell: the script message handler "kovi", which answers each
// message with a promise, and the global `__KOVI_BRIDGE__` through which the shell pushes events,
// channel messages and pasted images back. No global of the shell's own is relied on.

interface KoviHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kovi?: KoviHandler } };
    __KOVI_BRIDGE__?: ShellHooks;
  }
}

/** What the shell calls on the page; every argument arrives as a JSON value. */
export interface ShellHooks {
  emit(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
  pasteImage(dataUrl: string): void;
}

/** A failure's text: the shell rejects with text already, an Error is reduced to its message. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof e.message === 'string') return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function handler(): KoviHandler {
  const h = window.webkit?.messageHandlers?.kovi;
  if (!h) throw 'The desktop shell is not available';
  return h;
}

/**
 * Sends `cmd` (an application command's name, or "plugin:<plugin>|<op>") with its arguments.
 * Resolves with the answer; rejects with the failure's text, always a string.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await handler().postMessage({ cmd, args })) as T;
  } catch (e) {
    throw errorText(e);
  }
}

// ---- Events ----------------------------------------------------------------------------------

type EventHandler = (payload: unknown) => void;
const eventHandlers = new Map<string, Set<EventHandler>>();

/**
 * Subscribes to a shell event. The handler sees only events that arrive after the subscription
 * is in place; the answer is the operation that ends it.
 */
export async function listen<T>(event: string, onEvent: (payload: T) => void): Promise<() => void> {
  const id = await invoke<number>('plugin:event|listen', { event });
  const h = onEvent as EventHandler;
  let set = eventHandlers.get(event);
  if (!set) eventHandlers.set(event, (set = new Set()));
  set.add(h);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    eventHandlers.get(event)?.delete(h);
    invoke('plugin:event|unlisten', { event, id }).catch((e) => console.error('Failed to unlisten:', e));
  };
}

function dispatchEvent(name: string, payload: unknown): void {
  const set = eventHandlers.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`Handler of ${name} failed:`, e);
    }
  }
}

// ---- Channels (a call's stream of messages, such as the update download's progress) ------------

const channels = new Map<number, (message: unknown) => void>();
let nextChannelId = 1;

export interface Channel {
  id: number;
  close(): void;
}

export function createChannel<T>(onMessage: (message: T) => void): Channel {
  const id = nextChannelId++;
  channels.set(id, onMessage as (message: unknown) => void);
  return { id, close: () => channels.delete(id) };
}

// ---- Pasted images (the shell reads the clipboard itself on Ctrl+V) ----------------------------

let pasteImageHandler: ((file: File) => void) | null = null;

/** Where an image pasted through the shell goes; the page's paste path registers it. */
export function onShellPasteImage(h: ((file: File) => void) | null): void {
  pasteImageHandler = h;
}

/** A data URL ("data:<type>;base64,<data>") as a File, or null when it is not one. */
export function dataUrlToFile(dataUrl: string, name: string): File | null {
  const m = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(dataUrl);
  if (!m || !m[2]) return null;
  let bytes: Uint8Array<ArrayBuffer>;
  try {
    const raw = atob(m[3]);
    bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  } catch {
    return null;
  }
  return new File([bytes], name, { type: m[1] || 'application/octet-stream' });
}

window.__KOVI_BRIDGE__ = {
  emit: dispatchEvent,
  channel(id, message) {
    const h = channels.get(id);
    if (h) h(message);
  },
  pasteImage(dataUrl) {
    const file = dataUrlToFile(dataUrl, 'image.png');
    if (!file) {
      console.error('Pasted image is not a data URL');
      return;
    }
    pasteImageHandler?.(file);
  },
};

// ---- Plugin operations the page uses -----------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export const appVersion = () => invoke<string>('plugin:app|version');

export const openDialog = (options: { multiple?: boolean; directory?: boolean; filters?: DialogFilter[]; title?: string }) =>
  invoke<string | string[] | null>('plugin:dialog|open', {
    multiple: false,
    directory: false,
    filters: [],
    ...options,
  });

export const saveDialog = (options: { defaultPath?: string; filters?: DialogFilter[]; title?: string }) =>
  invoke<string | null>('plugin:dialog|save', { filters: [], ...options });

export const confirmDialog = (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}) =>
  invoke<boolean>('plugin:dialog|confirm', { message, title: options.title ?? '', kind: options.kind ?? 'warning' });

/** Asks the native OK/Cancel question; true only for OK (a dialog that fails to show is a Cancel). */
export async function confirmed(message: string, options: { title?: string } = {}): Promise<boolean> {
  try {
    return (await confirmDialog(message, options)) === true;
  } catch (e) {
    console.error('Failed to ask for confirmation:', e);
    return false;
  }
}

export const writeClipboardText = (text: string) => invoke<null>('plugin:clipboard-manager|write_text', { text });

export const readClipboardText = () => invoke<string>('plugin:clipboard-manager|read_text');

export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });

export const revealItemInDir = (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path });

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  /** This user may not replace the program: the system's package manager installs its updates. */
  packageManaged?: boolean;
}

export type UpdateDownloadMessage =
  | { event: 'Connecting' }
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const checkForUpdate = () => invoke<UpdateInfo | null>('plugin:updater|check');

/** Downloads and installs the update found by the last check; progress arrives on `onEvent`. */
export async function downloadAndInstallUpdate(onEvent: (message: UpdateDownloadMessage) => void): Promise<void> {
  const channel = createChannel(onEvent);
  try {
    await invoke('plugin:updater|download_and_install', { onEvent: channel.id });
  } finally {
    channel.close();
  }
}

export const restartApp = () => invoke<null>('plugin:process|restart');
