/** Whether a pointer at (x, y) lies outside `rect`; the right and bottom edges count as outside. */
export function pointerOutside(rect: { left: number; right: number; top: number; bottom: number }, x: number, y: number): boolean {
  return x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom;
}
