// Number and time formats of the History and Settings pages; they do not follow the page's language.

/** `value` with `decimals` decimals, a tie rounded up (1.25 with one decimal is "1.3"). */
function fixed(value: number, decimals: number): string {
  const scale = 10 ** decimals;
  // The small nudge keeps a tie that binary floating point stores just below it (x.x5) a tie.
  return (Math.floor(value * scale + 0.5 + 1e-9) / scale).toFixed(decimals);
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** A byte count, 1024-based; the unit is chosen before rounding (1,048,575 B is "1024.0 KB"). */
export function formatBytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${fixed(n / KB, 1)} KB`;
  if (n < GB) return `${fixed(n / MB, 1)} MB`;
  return `${fixed(n / GB, 2)} GB`;
}

/** How much of a model file a partial download holds, in per cent with one decimal (may pass 100). */
export function partialPercent(partialBytes: number, sizeBytes: number): string {
  return sizeBytes > 0 ? fixed((partialBytes / sizeBytes) * 100, 1) : '0.0';
}

/** Milliseconds as seconds with two decimals: 1500 is "1.50s". */
export function formatDuration(ms: number): string {
  return `${fixed(ms / 1000, 2)}s`;
}

/** A record's time in the web view's own local date and time format. */
export function formatTime(timestamp: number): string {
  return new Date(timestamp).toLocaleString();
}

/** The success mark: a filled green dot, or a hollow red one. */
export function successMark(success: boolean): { mark: string; className: string } {
  return success ? { mark: '●', className: 'c-green' } : { mark: '○', className: 'c-red' };
}
