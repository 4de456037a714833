// What each step of the tour says and points at, and where its card goes.
import type { DeviceDto, ErrorReport, Link } from '../bridge/types';
import type { ToolMode } from '../stores/app.svelte';
import type { TourStep } from '../stores/tour.svelte';
import { overlaps } from '../layout';

export type Side = 'left' | 'right' | 'free';

export interface StepContent {
  target: string | null;
  side: 'left' | 'right';
  title: string;
  body: string;
  action: string | null;
}

export interface TourState {
  mode: ToolMode;
  link: Link;
  devices: DeviceDto[];
  devicesError: ErrorReport | null;
  device: DeviceDto | null;
}

function connectBody(state: TourState): string {
  if (state.devicesError) return 'The panel says what to do next.';
  if (state.devices.length === 0) return 'Plug it in with a cable. It shows up here on its own.';
  switch (state.link.link) {
    case 'closed':
      return state.device ? 'Unlock it, then press Connect.' : 'The panel says what to do next.';
    case 'connecting':
    case 'retrying':
      return 'Each line ticks off as it connects. Leave the cable in.';
    default:
      return 'Your iPhone needs attention. The panel says what to do.';
  }
}

export function stepContent(step: TourStep, state: TourState): StepContent {
  switch (step) {
    case 'connect':
      return state.mode === 'device'
        ? { target: 'device-panel', side: 'left', title: 'Connect your iPhone', body: connectBody(state), action: null }
        : { target: 'device', side: 'right', title: 'Connect your iPhone', body: 'Plug it in with a cable, then open Device.', action: null };
    case 'drop':
      return state.mode === 'quick'
        ? { target: null, side: 'right', title: 'Drop a location', body: 'Right-click anywhere on the map.', action: null }
        : { target: 'quick', side: 'right', title: 'Drop a location', body: 'Open Quick Location, then right-click anywhere on the map.', action: null };
    case 'callout':
      return {
        target: 'callout',
        side: 'right',
        title: 'Send it to your iPhone',
        body: 'Activate puts your iPhone here. Mark keeps the pin for later.',
        action: null,
      };
    case 'routes':
      return { target: 'routes', side: 'right', title: 'Plan a route', body: 'Routes moves your iPhone along a path. Open it here.', action: null };
    case 'waypoints':
      return { target: null, side: 'right', title: 'Add waypoints', body: 'Right-click the map for the start, then again for the end.', action: null };
    case 'start':
      return {
        target: 'start',
        side: 'left',
        title: 'Start the route',
        body: 'Start route plays it on your iPhone. Speed and time left show in this panel while it runs.',
        action: 'Next',
      };
    case 'settings':
      return { target: 'settings', side: 'left', title: 'Settings', body: 'Units, speeds and what a route does at its end live here.', action: 'Done' };
  }
}

export const cardWidth = 252;
const gap = 14;
const tailMargin = 16;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number | null;
  side: Side;
  tail: number;
}

/** Room kept between the card and a spot it must leave in sight. */
const clearance = 8;

/** Where the card goes beside its target inside the container, flipping
 *  to the other side when the preferred one leaves no room. It leaves the
 *  boxes of `avoid` (the route's waypoints) in sight: it moves up or down,
 *  first as far as its pointer still reaches the target's middle, then on
 *  the other side, and only then further from the target; a free card moves
 *  up from the bottom edge. When no place is clear it keeps its own. */
export function placeCard(
  container: { width: number; height: number },
  target: Box | null,
  prefer: 'left' | 'right',
  cardHeight: number,
  edge: number,
  avoid: Box[] = [],
): Placement {
  const lowest = Math.max(edge, container.height - edge - cardHeight);
  const clear = (left: number, top: number) => !avoid.some((b) => overlaps({ left, top, width: cardWidth, height: cardHeight }, b, clearance));
  // The card's tops that just clear each box, above and below it.
  const beside = avoid.flatMap((b) => [b.top - clearance - cardHeight, b.top + b.height + clearance]);

  if (!target) {
    const left = (container.width - cardWidth) / 2;
    const free: Placement = { left, top: null, side: 'free', tail: 0 };
    if (clear(left, lowest)) return free;
    const top = beside
      .filter((t) => t >= edge && t < lowest && clear(left, t))
      .sort((a, b) => b - a)[0];
    return top === undefined ? free : { left, top, side: 'free', tail: 0 };
  }

  const right = target.left + target.width + gap;
  const left = target.left - gap - cardWidth;
  let side: 'left' | 'right' = prefer;
  if (prefer === 'right' && right + cardWidth > container.width - edge) side = 'left';
  if (prefer === 'left' && left < edge) side = 'right';
  const middle = target.top + target.height / 2;
  const top = Math.min(Math.max(middle - cardHeight / 2, edge), lowest);
  const at = (where: 'left' | 'right', t: number): Placement => ({
    left: where === 'right' ? right : left,
    top: t,
    side: where,
    tail: Math.min(Math.max(middle - t, tailMargin), Math.max(tailMargin, cardHeight - tailMargin)),
  });
  // The clear top nearest to its own, between `low` and `high`.
  const nearest = (x: number, low: number, high: number) =>
    beside
      .filter((t) => t >= low && t <= high && clear(x, t))
      .sort((a, b) => Math.abs(a - top) - Math.abs(b - top))[0];
  const other: 'left' | 'right' = side === 'left' ? 'right' : 'left';
  const otherFits = other === 'right' ? right + cardWidth <= container.width - edge : left >= edge;
  const reach = { low: Math.max(edge, middle - cardHeight + tailMargin), high: Math.min(lowest, middle - tailMargin) };
  for (const where of otherFits ? [side, other] : [side]) {
    const x = at(where, top).left;
    if (clear(x, top)) return at(where, top);
    const t = nearest(x, reach.low, reach.high);
    if (t !== undefined) return at(where, t);
  }
  const far = nearest(at(side, top).left, edge, lowest);
  return far === undefined ? at(side, top) : at(side, far);
}
