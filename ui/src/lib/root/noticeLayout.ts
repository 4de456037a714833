// Which notices the stack shows and where: the highest tier first (a fault
// before a warning before a plain word) and, within a tier, the newest first;
// at most three, as many as fit between the buttons at the top right and the
// open dock, and never over the dock or another layer on show (the tour card,
// the map's central notice, a callout, the tool buttons, the search
// suggestions). When room is short a lower tier gives way to a higher one,
// never the reverse. When even the first does not fit in that column, the
// stack moves to the same place at the left, away from the middle of the map
// where the user works; only when there is no room there either does it lie
// over the dock, opaque.

import type { NoticeTier } from '../stores/app.svelte';
import { overlaps, type Box } from '../layout';

export const noticeGap = 8;
export const maxShownNotices = 3;
export const noticeTop = 78;
export const noticeWidth = 320;
/** A dock is at most the window height less twice the edge and this much. */
export const dockSlack = 26;

export interface NoticeLayoutInput {
  /** Ids, oldest first. */
  ids: number[];
  /** Measured heights by id; a notice not yet measured is skipped. */
  heights: Record<number, number | undefined>;
  /** Tiers by id; a notice without one counts as plain. */
  tiers?: Record<number, NoticeTier | undefined>;
  windowHeight: number;
  dockHeight: number;
  edge: number;
  /** Without a width the stack has only its own column at the right edge. */
  windowWidth?: number;
  /** Other layers the notices keep clear of, in the map frame's pixels. */
  obstacles?: Box[];
}

export interface NoticeLayout {
  shown: Set<number>;
  /** The shown notices lie over the dock (no room anywhere else). */
  over: boolean;
  /** The stack's top and its distance from the right edge, in pixels. */
  top: number;
  right: number;
}

const rank: Record<NoticeTier, number> = { fault: 2, warn: 1, plain: 0 };

/** The ids in the order they claim room: the highest tier first, the
 *  newest first within a tier. */
function byClaim(ids: number[], tiers: NonNullable<NoticeLayoutInput['tiers']>): number[] {
  const at = new Map(ids.map((id, i) => [id, i]));
  const tierOf = (id: number) => rank[tiers[id] ?? 'plain'];
  return [...ids].sort((a, b) => tierOf(b) - tierOf(a) || at.get(b)! - at.get(a)!);
}

/** The notices, in the order they claim room, that fit in `room` pixels: at
 *  least the first, at most three. One that does not fit stops the walk, so
 *  a lower tier never takes room that a higher one could not get. */
function fitting(order: number[], heights: NoticeLayoutInput['heights'], room: number): { shown: Set<number>; total: number } {
  const shown = new Set<number>();
  let total = 0;
  for (const id of order) {
    const h = heights[id];
    if (h === undefined) continue;
    const candidate = total + (shown.size > 0 ? noticeGap : 0) + h;
    if (shown.size >= maxShownNotices || (shown.size > 0 && candidate > room)) break;
    shown.add(id);
    total = candidate;
  }
  return { shown, total };
}

/** The free runs of a column from `top` down to `bottom`, each at least a
 *  gap away from every box that reaches into the column. */
function freeRuns(column: { left: number; width: number }, top: number, bottom: number, boxes: Box[]): { top: number; height: number }[] {
  const across = boxes
    .filter((b) => b.width > 0 && b.height > 0 && b.left < column.left + column.width && column.left < b.left + b.width)
    .sort((a, b) => a.top - b.top);
  const runs: { top: number; height: number }[] = [];
  let start = top;
  for (const b of across) {
    const end = b.top - noticeGap;
    if (end > start) runs.push({ top: start, height: end - start });
    start = Math.max(start, b.top + b.height + noticeGap);
  }
  if (bottom > start) runs.push({ top: start, height: bottom - start });
  return runs;
}

export function noticeLayout({ ids, heights, tiers = {}, windowHeight, dockHeight, edge, windowWidth, obstacles = [] }: NoticeLayoutInput): NoticeLayout {
  const width = windowWidth === undefined ? noticeWidth : Math.min(noticeWidth, windowWidth - 2 * edge);
  const frameWidth = windowWidth ?? width + 2 * edge;
  const top = edge + noticeTop;
  const bottom = windowHeight - edge;
  const panel = dockHeight > 0 ? Math.min(dockHeight, windowHeight - 2 * edge - dockSlack) : 0;

  // The docks share the stack's width and sit in the bottom-right corner.
  const boxes = [...obstacles];
  if (panel > 0) boxes.push({ left: frameWidth - edge - width, top: bottom - panel, width, height: panel });

  // The place is chosen for the first notice that claims room.
  const order = byClaim(ids, tiers);
  let first: number | undefined;
  for (let i = 0; i < order.length && first === undefined; i += 1) first = heights[order[i]];

  if (first !== undefined) {
    const columns = [edge];
    if (frameWidth - 2 * edge - 2 * width - noticeGap >= 0) columns.push(frameWidth - edge - width);
    for (const right of columns) {
      for (const run of freeRuns({ left: frameWidth - right - width, width }, top, bottom, boxes)) {
        if (run.height < first) continue;
        return { shown: fitting(order, heights, run.height).shown, over: false, top: run.top, right };
      }
    }
  }

  // Nowhere clear: the first alone lies over the dock, made opaque.
  const available = bottom - top;
  const room = panel > 0 ? available - panel - noticeGap : available;
  const { shown, total } = fitting(order, heights, room);
  return { shown, over: panel > 0 && total > room, top, right: edge };
}

/** The top of the map's central notice: in the middle of the frame, or
 *  just above (else just below) the tour card when the card would cover it.
 *  `limit` is the highest it may go. */
export function centralNoticeTop(frame: { width: number; height: number }, size: { width: number; height: number }, card: Box | null, limit: number, edge: number): number {
  const middle = (frame.height - size.height) / 2;
  const at = (top: number): Box => ({ left: (frame.width - size.width) / 2, top, width: size.width, height: size.height });
  if (!card || !overlaps(at(middle), card, noticeGap)) return middle;
  const above = card.top - noticeGap - size.height;
  if (above >= limit) return above;
  const below = card.top + card.height + noticeGap;
  if (below + size.height <= frame.height - edge) return below;
  return middle;
}
