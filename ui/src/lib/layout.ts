// Geometry shared by the layers that float over the map: the edge margin of
// the theme and boxes in the map frame's pixels.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The theme's edge margin (`--edge` on the document root), 16 px when it
 *  cannot be read. */
export function readEdge(): number {
  const value = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--edge'));
  return Number.isFinite(value) ? value : 16;
}

/** Whether two boxes share any area once `gap` is kept around the first. */
export function overlaps(a: Box, b: Box, gap = 0): boolean {
  return a.left - gap < b.left + b.width && b.left < a.left + a.width + gap && a.top - gap < b.top + b.height && b.top < a.top + a.height + gap;
}

export function sameBox(a: Box | undefined, b: Box): boolean {
  return a !== undefined && a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}
