// Which notices the stack shows: the newest first, at most three, as many as
// fit above the open dock; the stack turns opaque when even the newest alone
// reaches over the dock.

export const noticeGap = 8;
export const maxShownNotices = 3;
export const noticeTop = 78;
/** A dock is at most the window height less twice the edge and this much. */
export const dockSlack = 26;

export interface NoticeLayoutInput {
  /** Ids, oldest first. */
  ids: number[];
  /** Measured heights by id; a notice not yet measured is skipped. */
  heights: Record<number, number | undefined>;
  windowHeight: number;
  dockHeight: number;
  edge: number;
}

export function noticeLayout({ ids, heights, windowHeight, dockHeight, edge }: NoticeLayoutInput): { shown: Set<number>; over: boolean } {
  const available = windowHeight - edge - noticeTop - edge;
  const panel = dockHeight > 0 ? Math.min(dockHeight, windowHeight - 2 * edge - dockSlack) : 0;
  const room = panel > 0 ? available - panel - noticeGap : available;
  const shown = new Set<number>();
  let total = 0;
  for (let i = ids.length - 1; i >= 0; i -= 1) {
    const h = heights[ids[i]];
    if (h === undefined) continue;
    const candidate = total + (shown.size > 0 ? noticeGap : 0) + h;
    if (shown.size >= maxShownNotices || (shown.size > 0 && candidate > room)) break;
    shown.add(ids[i]);
    total = candidate;
  }
  return { shown, over: panel > 0 && total > room };
}
