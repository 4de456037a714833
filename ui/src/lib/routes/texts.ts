// Words of the Quick Location and Routes panels.
import type { Completion, PackDownload, RoutedLeg, TravelMode } from '../bridge/types';
import { formatByteSize } from '../format/units';

export const modeLabels: Record<TravelMode, string> = { walking: 'Walk', cycling: 'Cycle', driving: 'Drive' };
export const completionLabels: Record<Completion, string> = {
  stay_at_end: 'Stay',
  loop: 'Loop',
  ping_pong: 'Back',
  reset_location: 'Release',
};

export const modeOptions = (['walking', 'cycling', 'driving'] as const).map((value) => ({ value, label: modeLabels[value] }));
export const completionOptions = (['stay_at_end', 'loop', 'ping_pong', 'reset_location'] as const).map((value) => ({
  value,
  label: completionLabels[value],
}));

const coverage = 'Routes follow roads wherever a region pack covers them.';

export interface NoteInput {
  points: number;
  download: PackDownload | null;
  routing: boolean;
  legs: RoutedLeg[];
  pack: string | null;
}

/** The line under the routes panel: what the road data does for this route. */
export function routeNote({ points, download, routing, legs, pack }: NoteInput): string {
  if (points < 2) return coverage;
  if (download?.state === 'downloading') return `Downloading road data for ${download.name} (${formatByteSize(download.bytes)})…`;
  if (download?.state === 'failed' && download.reason) {
    const r = download.reason;
    return `Road data for ${download.name} failed: ${r.message} ${r.hint} (${r.kind})`;
  }
  if (routing) return 'Finding roads…';
  if (legs.length === 0) return coverage;
  const direct = legs.filter((l) => l.kind === 'direct');
  if (direct.length === 0) return pack ? `Following roads in ${pack}.` : 'Following roads.';
  if (direct.length === legs.length) {
    return direct.some((l) => l.reason === 'no_pack')
      ? 'No region pack covers this area, so the route plays as straight lines.'
      : 'No road path between these waypoints, so the route plays direct.';
  }
  return `Following roads, except ${direct.length} ${direct.length === 1 ? 'stretch plays' : 'stretches play'} direct.`;
}
