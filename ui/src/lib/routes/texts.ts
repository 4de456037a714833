// Words of the Quick Location and Routes panels.
import type { Completion, DamagedPack, PackDownload, RoutedLeg, TravelMode } from '../bridge/types';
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
  damaged: DamagedPack[];
}

/** "road pack a.mgraph is damaged (pack is truncated)": each file with the
 *  pack error's own words, the first two by name and the rest counted. */
export function damagedText(damaged: DamagedPack[]): string {
  const named = damaged.slice(0, 2).map((d) => `${d.file} (${d.reason.message})`);
  const more = damaged.length - named.length;
  if (damaged.length === 1) return `road pack ${named[0]} is damaged`;
  const list = more > 0 ? `${named.join(', ')} and ${more} more` : named.join(' and ');
  return `road packs ${list} are damaged`;
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** The line under the routes panel: what the road data does for this route. */
export function routeNote({ points, download, routing, legs, pack, damaged }: NoteInput): string {
  if (points < 2) return coverage;
  if (download?.state === 'downloading') return `Downloading road data for ${download.name} (${formatByteSize(download.bytes)})…`;
  if (download?.state === 'failed' && download.reason) {
    const r = download.reason;
    return `Road data for ${download.name} failed: ${r.message} ${r.hint} (${r.kind})`;
  }
  if (routing) return 'Finding roads…';
  if (legs.length === 0) return coverage;
  const direct = legs.filter((l) => l.kind === 'direct');
  const following = pack ? `Following roads in ${pack}` : 'Following roads';
  if (direct.length === 0) return `${following}.`;
  // A pair with no pack to route it, while a pack file could not be read:
  // the file is the likely reason, and the one thing the user can mend.
  const unreadPack = damaged.length > 0 && direct.some((l) => l.reason === 'no_pack');
  if (direct.length === legs.length) {
    if (unreadPack) return `${capitalised(damagedText(damaged))}, so the route plays as straight lines.`;
    return direct.some((l) => l.reason === 'no_pack')
      ? 'No region pack covers this area, so the route plays as straight lines.'
      : 'No road path between these waypoints, so the route plays direct.';
  }
  const stretches = `${direct.length} ${direct.length === 1 ? 'stretch plays' : 'stretches play'} direct`;
  return unreadPack ? `${following}, except ${stretches}: ${damagedText(damaged)}.` : `${following}, except ${stretches}.`;
}
