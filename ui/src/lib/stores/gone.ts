// The words of the notice a phone leaves when it goes away (its cable
// pulled) while the computer simulates its location: which phone, that it
// was disconnected, how far a route had got, and that the phone goes on
// showing the simulated position, since nothing could release it.
import type { RouteSource, SessionState } from '../bridge/types';
import { formatPercent } from '../format/units';

export interface NoticeWords {
  message: string;
  hint: string;
}

export const keepsPosition = 'The iPhone keeps its last simulated position until it is reconnected and reset or deactivated.';

function reached(route: RouteSource, distance: (metres: number) => string): string {
  const share = formatPercent(Math.min(1, Math.max(0, route.fix.progress)));
  return `${distance(route.fix.distance_travelled_m)} of ${distance(route.length_m)} (${share})`;
}

/** The notice for the phone `name` whose session ended with `state`; null
 *  when the session held no simulated position (nothing was playing or
 *  parked), so the phone shows its real one. `distance` is the page's
 *  distance formatter in the user's unit. */
export function goneNotice(name: string, state: SessionState | null, distance: (metres: number) => string): NoticeWords | null {
  if (!state) return null;
  const message = `${name || 'The iPhone'} was disconnected.`;
  const { live, suspended } = state;
  if (live.source === 'route') return { message, hint: `The route stopped after ${reached(live, distance)}. ${keepsPosition}` };
  if (live.source === 'quick') return { message, hint: keepsPosition };
  if (suspended) return { message, hint: `The paused route had reached ${reached(suspended, distance)}. ${keepsPosition}` };
  return null;
}
