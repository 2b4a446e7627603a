import { useSyncExternalStore } from 'react';
import { zh, type Texts } from './zh';
import { en } from './en';

export type { Texts };

/** Every text key, "group.name", checked at compile time. */
export type TextKey = {
  [G in keyof Texts]: `${G & string}.${keyof Texts[G] & string}`;
}[keyof Texts];

type Table = Record<string, Record<string, string> | undefined>;
type Tables = Record<string, Table | undefined>;

export const FALLBACK_LANGUAGE = 'zh';
export const LANGUAGE_STORAGE_KEY = 'language';

const builtIn: Tables = { zh, en };

/**
 * Looks `key` up in the table of `language`; a language without a table, or a table without the
 * key, gives the fallback table's text. A key no table holds gives the key itself, so a slip shows
 * up on screen instead of as an empty label.
 */
export function lookup(tables: Tables, language: string, key: string): string {
  const dot = key.indexOf('.');
  const group = key.slice(0, dot);
  const name = key.slice(dot + 1);
  const own = tables[language]?.[group]?.[name];
  if (typeof own === 'string') return own;
  const fallback = tables[FALLBACK_LANGUAGE]?.[group]?.[name];
  return typeof fallback === 'string' ? fallback : key;
}

/** The language the page starts in: the stored choice, or Chinese when nothing is stored. */
export function startLanguage(stored: string | null | undefined): string {
  return stored ? stored : FALLBACK_LANGUAGE;
}

// The current language is one value for the whole page; views subscribe to it so a switch
// re-renders every text at once without a reload.
let current = FALLBACK_LANGUAGE;
const listeners = new Set<() => void>();

export function readStoredLanguage(): string | null {
  try {
    return window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function storeLanguage(code: string): void {
  try {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch (e) {
    console.error('Failed to store language:', e);
  }
}

/** Sets the start language from local storage; runs once, before the root view mounts. */
export function initLanguage(): void {
  current = startLanguage(readStoredLanguage());
}

export function getLanguage(): string {
  return current;
}

/** Makes `code` the current language; stores nothing (its callers store the same code). */
export function setLanguage(code: string): void {
  if (code === current) return;
  current = code;
  for (const l of listeners) l();
}

export function translate(key: TextKey): string {
  return lookup(builtIn, current, key);
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The current language, re-rendering the calling view when it changes. */
export function useLanguage(): string {
  return useSyncExternalStore(subscribe, getLanguage, getLanguage);
}

/** `translate` bound to the current language; the calling view re-renders on a switch. */
export function useT(): (key: TextKey) => string {
  const language = useLanguage();
  return (key: TextKey) => lookup(builtIn, language, key);
}
