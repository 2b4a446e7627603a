import type { DragEvent } from 'react';
import { setState } from './state';
import { pointerOutside } from './lib/drag';
import { takeDroppedFiles, takePastedImage } from './lib/intake';

// Drag and paste. The root element and the OCR page's file-list card both carry the drag
// handlers; each keeps the event from its default action and from the elements further out, so a
// drag over the card is handled by the card alone.

export function handleDragEnter(e: DragEvent<HTMLElement>): void {
  e.preventDefault();
  e.stopPropagation();
  setState({ dragActive: true });
}

export function handleDragLeave(e: DragEvent<HTMLElement>): void {
  e.preventDefault();
  e.stopPropagation();
  // Moving from one child to another fires a leave too; only leaving the element's box counts.
  if (pointerOutside(e.currentTarget.getBoundingClientRect(), e.clientX, e.clientY)) {
    setState({ dragActive: false });
  }
}

export function handleDragOver(e: DragEvent<HTMLElement>): void {
  e.preventDefault();
  e.stopPropagation();
}

export function handleDrop(e: DragEvent<HTMLElement>): void {
  e.preventDefault();
  e.stopPropagation();
  setState({ dragActive: false });
  const files = e.dataTransfer?.files;
  if (files && files.length > 0) takeDroppedFiles(Array.from(files));
}

/** A paste anywhere in the page: the first image item becomes an entry, anything else is left be. */
export function handlePaste(e: ClipboardEvent): void {
  const items = e.clipboardData?.items;
  if (!items || items.length === 0) return;
  const item = Array.from(items).find((i) => i.type.startsWith('image/'));
  if (!item) return;
  e.preventDefault();
  const file = item.getAsFile();
  if (file) takePastedImage(file);
}

/** Spread onto an element: `<div {...dragHandlers}>`. */
export const dragHandlers = {
  onDragEnter: handleDragEnter,
  onDragLeave: handleDragLeave,
  onDragOver: handleDragOver,
  onDrop: handleDrop,
};
