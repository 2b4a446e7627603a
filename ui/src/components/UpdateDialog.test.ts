import { describe, expect, it } from 'vitest';
import { formatUpdateBytes, updatePercent } from './UpdateDialog';

describe('formatUpdateBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [2 * 1024 ** 3, '2048.0 MB'],
  ])('%i bytes read %s', (n, text) => {
    expect(formatUpdateBytes(n)).toBe(text);
  });
});

describe('updatePercent', () => {
  it('rounds halves up and stays unset without an announced size', () => {
    expect(updatePercent(256, 1024)).toBe(25);
    expect(updatePercent(1, 200)).toBe(1); // 0.5 rounds up
    expect(updatePercent(1, 201)).toBe(0);
    expect(updatePercent(1024, 1024)).toBe(100);
    expect(updatePercent(500, 0)).toBeNull();
  });
});
