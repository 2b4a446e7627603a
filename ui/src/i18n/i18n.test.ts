import { describe, expect, it } from 'vitest';
import { zh } from './zh';
import { en } from './en';
import { lookup, startLanguage } from '.';

describe('text tables', () => {
  it('hold the same groups and keys, in the same order, 193 in all', () => {
    expect(Object.keys(en)).toEqual(Object.keys(zh));
    for (const group of Object.keys(zh) as (keyof typeof zh)[]) {
      expect(Object.keys(en[group]), group).toEqual(Object.keys(zh[group]));
    }
    const count = Object.values(zh).reduce((n, g) => n + Object.keys(g).length, 0);
    expect(count).toBe(193);
  });

  it('hold plain, non-empty strings without placeholders', () => {
    for (const table of [zh, en]) {
      for (const group of Object.values(table)) {
        for (const text of Object.values(group)) {
          expect(typeof text).toBe('string');
          expect(text.length).toBeGreaterThan(0);
          expect(text).not.toMatch(/\{\{|\$\{|<[a-z]/i);
        }
      }
    }
  });
});

describe('lookup', () => {
  const tables = {
    zh: { app: { title: 'DE-RUZ' }, nav: { ocr: '识别', history: '记录' } },
    en: { nav: { ocr: 'OCR' } },
  };

  it.each([
    ['en', 'nav.ocr', 'OCR'],
    ['zh', 'nav.ocr', '识别'],
    ['en', 'nav.history', '记录'], // key missing in en
    ['en', 'app.title', 'DE-RUZ'], // group missing in en
    ['fr', 'nav.ocr', '识别'], // language without a table
    ['en', 'nav.nothing', 'nav.nothing'], // in no table: the key shows
  ])('%s %s -> %s', (language, key, text) => {
    expect(lookup(tables, language, key)).toBe(text);
  });

  it('starts in the stored language, else Chinese', () => {
    expect(startLanguage(null)).toBe('zh');
    expect(startLanguage('')).toBe('zh');
    expect(startLanguage('en')).toBe('en');
    expect(startLanguage('fr')).toBe('fr');
  });
});
