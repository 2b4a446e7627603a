import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration, formatTime, partialPercent, successMark } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // a tie goes up
    [1048575, '1024.0 KB'], // the unit is chosen before rounding
    [1048576, '1.0 MB'],
    [958616224, '914.2 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [1917232448, '1.79 GB'],
    [1285234336, '1.20 GB'],
  ])('%d -> %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('partialPercent', () => {
  it.each([
    [958616224, 1917232448, '50.0'],
    [0, 1917232448, '0.0'],
    [1, 3, '33.3'],
    [1, 8, '12.5'],
    [3, 2, '150.0'], // not capped
    [5, 0, '0.0'],
  ])('%d of %d -> %s', (part, size, text) => expect(partialPercent(part, size)).toBe(text));
});

describe('history formats', () => {
  it.each([
    [1500, '1.50s'],
    [0, '0.00s'],
    [1505, '1.51s'], // a tie goes up
    [61234, '61.23s'],
  ])('duration %d -> %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it('shows the time as the runtime renders it locally', () => {
    const ts = Date.UTC(2024, 0, 2, 3, 4, 5);
    expect(formatTime(ts)).toBe(new Date(ts).toLocaleString());
  });

  it('marks success green and failure red', () => {
    expect(successMark(true)).toEqual({ mark: '●', className: 'c-green' });
    expect(successMark(false)).toEqual({ mark: '○', className: 'c-red' });
  });
});
