// Numbers of the map view that do not need the map itself: the saved
// camera, the snap radius of a new waypoint, the search context and the
// size of the accuracy ring around this computer.
import type { Coordinate, PackDto } from '../bridge/types';
import type { SearchContext } from '../search/search.svelte';
import { readJson, writeJson } from '../stores/storage';

export const cameraKey = 'tovrelanda.camera';

export interface SavedCamera {
  center: [number, number];
  zoom: number;
}

/** The camera of the last run, when it reads as a real place. */
export function readCamera(): SavedCamera | null {
  const stored = readJson(cameraKey) as { center?: unknown; zoom?: unknown } | null;
  if (!stored || typeof stored !== 'object' || !Array.isArray(stored.center)) return null;
  const [lon, lat] = stored.center as unknown[];
  const zoom = stored.zoom;
  const ok = (v: unknown, limit: number) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= limit;
  if (!ok(lon, 180) || !ok(lat, 90) || typeof zoom !== 'number' || !Number.isFinite(zoom)) return null;
  return { center: [lon as number, lat as number], zoom };
}

export function saveCamera(center: { lng: number; lat: number }, zoom: number): void {
  writeJson(cameraKey, { center: [center.lng, center.lat], zoom });
}

export const knownPacksKey = 'tovrelanda.known-packs';
/** Enough for any packs folder; the oldest names go first. */
const knownPacksKept = 200;

/** The archives the map has started with before: a pack not among them is
 *  new to the user. */
export function readKnownPacks(): Set<string> {
  const stored = readJson(knownPacksKey) as { v?: unknown; archives?: unknown } | null;
  if (!stored || stored.v !== 1 || !Array.isArray(stored.archives)) return new Set();
  return new Set(stored.archives.filter((a): a is string => typeof a === 'string'));
}

export function saveKnownPacks(known: Set<string>, packs: PackDto[]): void {
  const archives = [...known].filter((a) => !packs.some((p) => p.archive === a));
  archives.push(...packs.map((p) => p.archive));
  writeJson(knownPacksKey, { v: 1, archives: archives.slice(-knownPacksKept) });
}

type Box = [number, number, number, number];

const overlaps = (a: Box, b: Box) => a[0] <= b[2] && a[2] >= b[0] && a[1] <= b[3] && a[3] >= b[1];

export interface PacksPlan {
  /** The pack to show at once: the view holds no data at all. */
  fit: PackDto | null;
  /** New packs the view does not show, to offer (newest first). */
  offer: PackDto[];
}

/** What the start does about local packs the restored view does not show.
 *  A view without any data (no pack in it, no streamed tiles) moves to the
 *  newest pack at once: a window must not reopen over an empty continent
 *  while a pack lies elsewhere. A view that shows something keeps still, and
 *  the packs added since the last start that lie outside it are offered. */
export function packsOutOfView(view: Box, packs: PackDto[], streamed: boolean, known: Set<string>): PacksPlan {
  const placed = packs.filter((p): p is PackDto & { bounds: Box } => p.bounds !== null);
  const outside = placed.filter((p) => !overlaps(view, p.bounds));
  if (placed.length === 0) return { fit: null, offer: [] };
  if (!streamed && outside.length === placed.length) return { fit: placed[0], offer: [] };
  return { fit: null, offer: outside.filter((p) => !known.has(p.archive)) };
}

const earthCircumference = 40_075_016.686;

/** How far a new waypoint may move to reach a road: twelve screen pixels in
 *  metres at that latitude and zoom, kept between 8 and 60 m. */
export function snapRadius(latitude: number, zoom: number): number {
  const metresPerPixel = (earthCircumference * Math.cos((latitude * Math.PI) / 180)) / 2 ** (zoom + 9);
  return Math.min(60, Math.max(8, metresPerPixel * 12));
}

export const noMapSnapRadius = 25;

/** The farthest latitude north or south at which the map draws a pin. Web
 *  Mercator ends at 85.051129°; a pin drawn there would sit on the world's
 *  edge, and at the north edge the whole pin (above its point) would be
 *  outside the map. 85.05° leaves it some 600 px inside at zoom 15. */
export const pinLatitudeLimit = 85.05;

/** Where the map draws a point, as [longitude, latitude]: a point nearer a
 *  pole than the map reaches is drawn near the map's edge on its meridian,
 *  so that its pin and its callout land on the same spot (projected as it
 *  is, the pin would be pixels away by the millions). The point itself, the
 *  one sent to the phone, is not changed. */
export function drawnAt(point: Coordinate): [number, number] {
  const clamp = (v: number, limit: number) => Math.min(limit, Math.max(-limit, v));
  return [clamp(point.longitude, 180), clamp(point.latitude, pinLatitudeLimit)];
}

/** The map's tiles are 512 px: the world is 512 × 2^zoom px across. */
const worldTile = 512;

/** The camera centre that shows `at` ([longitude, latitude]) at `zoom` in a
 *  frame of `frame` px: the point itself, moved only as far as the map
 *  itself would move it so that no part of the view lies beyond the world's
 *  edges (the map draws no copies of the world). A flight aimed at a centre
 *  the map would refuse ends somewhere else; this one ends where it aims,
 *  with the point in view (on the frame's edge when it is on the world's). */
export function flightCenter(at: [number, number], zoom: number, frame: { width: number; height: number }): [number, number] {
  const world = worldTile * 2 ** zoom;
  const x = ((180 + at[0]) / 360) * world;
  const y = ((180 - (180 / Math.PI) * Math.log(Math.tan(Math.PI / 4 + (at[1] * Math.PI) / 360))) / 360) * world;
  const within = (v: number, half: number) => (world <= 2 * half ? world / 2 : Math.min(Math.max(v, half), world - half));
  const cx = within(x, frame.width / 2);
  const cy = within(y, frame.height / 2);
  const longitude = (cx / world) * 360 - 180;
  const latitude = (360 / Math.PI) * Math.atan(Math.exp(((180 - (cy / world) * 360) * Math.PI) / 180)) - 90;
  return [longitude, latitude];
}

/** The callout's bottom sits this far above its pin's point, clear of the pin. */
export const calloutLift = 38;
/** Below the point, where it goes when there is no room above. */
export const calloutDrop = 10;

/** The callout's box: centred above its pin's point; while the point is in
 *  the frame, moved inward to stay inside it by the edge margin, and below
 *  the point when the frame's top leaves no room above (a pin at the map's
 *  north edge). A point outside the frame takes its callout along. */
export function placeCallout(
  point: { x: number; y: number },
  size: { width: number; height: number },
  frame: { width: number; height: number },
  edge: number,
): { left: number; top: number } {
  const left = point.x - size.width / 2;
  const top = point.y - calloutLift - size.height;
  // A pixel of slack: a point on the world's edge projects a hair outside.
  const inside = point.x >= -1 && point.x <= frame.width + 1 && point.y >= -1 && point.y <= frame.height + 1;
  if (!inside) return { left, top };
  const within = (v: number, high: number) => Math.min(Math.max(v, edge), Math.max(edge, high));
  return {
    left: within(left, frame.width - edge - size.width),
    top: within(top >= edge ? top : point.y + calloutDrop, frame.height - edge - size.height),
  };
}

/** The area to search: the view, at least 0.35 by 0.25 degrees either side
 *  of its centre, inside the world's limits. */
export function searchContextOf(center: Coordinate, view: [number, number, number, number], zoom: number): SearchContext {
  const w = Math.max(view[2] - view[0], 0.35);
  const h = Math.max(view[3] - view[1], 0.25);
  return {
    bias: { latitude: center.latitude, longitude: center.longitude },
    bounds: [
      Math.max(-180, center.longitude - w),
      Math.max(-90, center.latitude - h),
      Math.min(180, center.longitude + w),
      Math.min(90, center.latitude + h),
    ],
    zoom,
  };
}

/** Diameter in pixels of the ring around this computer: 26 up to 10 m of
 *  accuracy, 60 from 150 m. */
export function hereRingSize(accuracyM: number): number {
  const f = Math.min(1, Math.max(0, (accuracyM - 10) / 140));
  return 2 * Math.round(13 + 17 * Math.sqrt(f));
}

/** Plain text of an attribution that may carry markup: tags dropped and the
 *  common entities read. It is only ever shown as text. */
export function attributionText(value: string): string {
  const entities: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", copy: '©', nbsp: ' ' };
  return value
    .replace(/<[^>]*>?/g, '')
    .replace(/&(#\d+|#x[0-9a-f]+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] === '#') {
        const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
      }
      return entities[name.toLowerCase()] ?? whole;
    })
    .replace(/\s+/g, ' ')
    .trim();
}
