// The map view's numbers and rules that need no map: camera, snap radius,
// accuracy ring, attributions, failure reports, the routes note, the
// documentation links, the tour card's place and the screenshot rail.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { DamagedPack, PackDto, RoutedLeg } from '../../src/lib/bridge/types';
import {
  attributionText,
  cameraKey,
  drawnAt,
  flightCenter,
  hereRingSize,
  knownPacksKey,
  packsOutOfView,
  placeCallout,
  readCamera,
  readKnownPacks,
  saveKnownPacks,
  searchContextOf,
  snapRadius,
} from '../../src/lib/map/camera';
import { FaultGate, mapFaultFor, mapFaultKindOf } from '../../src/lib/map/faults';
import { classifyWheel } from '../../src/lib/map/wheel';
import { docsLinkFor } from '../../src/lib/device/docs';
import { RailState } from '../../src/lib/onboarding/rail.svelte';
import { routeNote } from '../../src/lib/routes/texts';
import { placeCard } from '../../src/lib/tour/steps';

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('camera', () => {
  test.each([
    ['a good camera', { center: [10, 50], zoom: 8 }, { center: [10, 50], zoom: 8 }],
    ['longitude 200', { center: [200, 50], zoom: 8 }, null],
    ['latitude -91', { center: [10, -91], zoom: 8 }, null],
    ['a text zoom', { center: [10, 50], zoom: '8' }, null],
    ['no centre', { zoom: 8 }, null],
  ])('%s', (_name, stored, expected) => {
    localStorage.setItem(cameraKey, JSON.stringify(stored));
    expect(readCamera()).toEqual(expected);
  });

  test('unparsable text is no camera', () => {
    localStorage.setItem(cameraKey, '{"center":');
    expect(readCamera()).toBeNull();
  });

  test.each([
    [0, 13, 60],
    [0, 17, 8],
    [0, 15, 28.66],
    [60, 15, 14.33],
  ])('snap radius at latitude %i, zoom %i is %f m', (lat, zoom, metres) => {
    expect(snapRadius(lat, zoom)).toBeCloseTo(metres, 1);
  });

  test.each([
    [5, 26],
    [10, 26],
    [42, 42],
    [150, 60],
    [1000, 60],
  ])('accuracy %i m draws a ring of %i px', (accuracy, size) => {
    expect(hereRingSize(accuracy)).toBe(size);
  });

  test('search context: at least 0.35 by 0.25 degrees around the centre, inside the world', () => {
    expect(searchContextOf({ latitude: 50, longitude: 10 }, [9.99, 49.99, 10.01, 50.01], 15)).toEqual({
      bias: { latitude: 50, longitude: 10 },
      bounds: [9.65, 49.75, 10.35, 50.25],
      zoom: 15,
    });
    const edge = searchContextOf({ latitude: 89.9, longitude: 179.9 }, [170, 80, 180, 90], 4);
    expect(edge.bounds).toEqual([169.9, 79.9, 180, 90]);
  });

  test.each([
    ['<img src=x onerror="alert(1)">© <a href="https://osm.org/copyright">OpenStreetMap</a> contributors', '© OpenStreetMap contributors'],
    ['&copy; Map &amp; data &lt;2024&gt; &#169; &#x41;', '© Map & data <2024> © A'],
    ['  plain   text ', 'plain text'],
    ['<script>alert(1)</script>x', 'alert(1)x'],
    ['a <b', 'a'],
  ])('attribution %j reads %j', (markup, text) => {
    expect(attributionText(markup)).toBe(text);
  });
});

describe('packs out of view at start', () => {
  const pack = (name: string, bounds: PackDto['bounds']): PackDto => ({
    name,
    schema: 'openmaptiles',
    archive: `/p/${name}.pmtiles`,
    min_zoom: 0,
    max_zoom: 14,
    bounds,
    center: null,
    attribution: '',
  });
  const vienna = pack('vienna', [16.2, 48.1, 16.5, 48.3]);
  const town = pack('town', [9.9, 49.9, 10.1, 50.1]);
  const tokyo: [number, number, number, number] = [139.5, 35.5, 139.9, 35.8];
  const aroundVienna: [number, number, number, number] = [16.0, 48.0, 16.4, 48.2];
  const none = new Set<string>();
  test.each([
    ['a view over a pack stays', aroundVienna, [vienna], false, none, null, []],
    ['a view of no data moves to the newest pack', tokyo, [town, vienna], false, none, 'town', []],
    ['the same view with streamed tiles stays, and offers the new packs', tokyo, [town, vienna], true, none, null, ['town', 'vienna']],
    ['packs seen at an earlier start are not offered again', tokyo, [town, vienna], true, new Set(['/p/vienna.pmtiles']), null, ['town']],
    ['a new pack elsewhere while the view shows another', aroundVienna, [town, vienna], false, none, null, ['town']],
    ['packs without bounds are left alone', tokyo, [pack('flat', null)], false, none, null, []],
  ] as const)('%s', (_name, view, packs, streamed, known, fit, offer) => {
    const plan = packsOutOfView([...view], [...packs], streamed, known);
    expect(plan.fit?.name ?? null).toBe(fit);
    expect(plan.offer.map((p) => p.name)).toEqual([...offer]);
  });

  test('known packs: the current ones kept last, unreadable records as none', () => {
    expect(readKnownPacks()).toEqual(new Set());
    saveKnownPacks(new Set(['/p/old.pmtiles', '/p/town.pmtiles']), [town, vienna]);
    expect(JSON.parse(localStorage.getItem(knownPacksKey) ?? '')).toEqual({
      v: 1,
      archives: ['/p/old.pmtiles', '/p/town.pmtiles', '/p/vienna.pmtiles'],
    });
    expect(readKnownPacks()).toEqual(new Set(['/p/old.pmtiles', '/p/town.pmtiles', '/p/vienna.pmtiles']));
    localStorage.setItem(knownPacksKey, JSON.stringify({ v: 2, archives: ['/p/x'] }));
    expect(readKnownPacks()).toEqual(new Set());
    localStorage.setItem(knownPacksKey, '{"v":1,"archives":[1,"/p/y"]}');
    expect(readKnownPacks()).toEqual(new Set(['/p/y']));
  });
});

// A point at a pole or on the antimeridian: its pin and its callout are
// drawn at one spot, inside the map, and a flight to it ends with it in view.
describe('points at the edges of the world', () => {
  test.each([
    ['an ordinary point as it is', { latitude: 48.8584, longitude: 2.2945 }, [2.2945, 48.8584]],
    ['the south pole near the map\'s bottom edge', { latitude: -90, longitude: 180 }, [180, -85.05]],
    ['the north pole near its top edge', { latitude: 90, longitude: -180 }, [-180, 85.05]],
    ['the last drawn latitude as it is', { latitude: -85.05, longitude: 0 }, [0, -85.05]],
  ] as const)('drawn at: %s', (_name, point, at) => {
    expect(drawnAt(point)).toEqual(at);
  });

  // Pixels of a point at a zoom, as the map's Web Mercator world lays them out.
  const world = (zoom: number) => 512 * 2 ** zoom;
  const pixel = ([lng, lat]: [number, number], zoom: number) => [
    ((180 + lng) / 360) * world(zoom),
    ((180 - (180 / Math.PI) * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360))) / 360) * world(zoom),
  ];
  const frame = { width: 1024, height: 680 };

  test.each([
    ['a point far from every edge is the centre', [2.2945, 48.8584], [0, 0]],
    ['the antimeridian: the view ends at the world\'s edge, the point on the frame\'s right edge', [180, 0], [512, 0]],
    ['its other side: on the left edge', [-180, 0], [-512, 0]],
    ['the drawn south pole and the antimeridian: in view, right edge', [180, -85.05], [512, 0]],
  ] as const)('flight centre: %s', (_name, at, offset) => {
    const center = flightCenter([...at], 15, frame);
    const [px, py] = pixel([...at], 15);
    const [cx, cy] = pixel(center, 15);
    expect(px - cx).toBeCloseTo(offset[0], 3);
    expect(py - cy).toBeCloseTo(offset[1], 3);
  });

  test('the view never reaches past the top of the world', () => {
    // 85.05 lies about 600 px below the world's top at zoom 15: more than
    // half the frame, so the centre is the point; at zoom 9 it is not.
    expect(flightCenter([10, 85.05], 15, frame)[1]).toBeCloseTo(85.05, 9);
    const [, cy] = pixel(flightCenter([10, 85.05], 9, frame), 9);
    expect(cy).toBeCloseTo(340, 3);
  });

  const size = { width: 200, height: 97 };
  test.each([
    ['in the middle: centred, 38 px above the point', { x: 512, y: 340 }, { left: 412, top: 205 }],
    ['on the right edge: moved in by the margin, still above', { x: 1024, y: 340 }, { left: 808, top: 205 }],
    ['on the left edge', { x: 0, y: 340 }, { left: 16, top: 205 }],
    ['a hair outside the edge counts as on it', { x: 1024.4, y: 340 }, { left: 808, top: 205 }],
    ['near the top: below the point', { x: 512, y: 60 }, { left: 412, top: 70 }],
    ['outside the frame: it goes along with the point', { x: 1300, y: 340 }, { left: 1200, top: 205 }],
  ] as const)('callout: %s', (_name, point, box) => {
    expect(placeCallout(point, size, frame, 16)).toEqual(box);
  });
});

describe('map failures', () => {
  const error = (props: Record<string, unknown>) => Object.assign(new Error(String(props.message ?? 'x')), props);

  test.each([
    ['its own kind first', { error: error({ mapFaultKind: 'map_style_invalid' }), sourceId: 'pack0' }, 'map_style_invalid', 'The map style requested an invalid tile.'],
    ['a 400 that crossed the worker by its message', { error: error({ message: 'Local tile request failed with status 400' }), sourceId: 'pack1' }, 'map_style_invalid', 'The map style requested an invalid tile.'],
    ['a 404 of a pack', { error: error({ message: 'Local tile request failed with status 404' }), sourceId: 'pack0' }, 'map_pack_unreadable', "A local map pack couldn't be read."],
    ['anything of a pack source', { error: error({}), sourceId: 'pack3' }, 'map_pack_unreadable', "A local map pack couldn't be read."],
    ['a 429 of the remote', { error: error({ status: 429 }), sourceId: 'remote' }, 'map_tiles_rate_limited', 'The map server is receiving too many requests from this network.'],
    ['a 503 of the remote', { error: error({ status: 503 }), sourceId: 'remote' }, 'map_tiles_unreachable', "Online map tiles couldn't be loaded."],
    ['anything else', { error: error({}) }, 'map_style_invalid', "The map style couldn't be rendered."],
  ])('%s', (_name, event, kind, message) => {
    const report = mapFaultFor(event);
    expect([report.kind, report.message]).toEqual([kind, message]);
  });

  test.each([
    ['pack1', '/home/u/packs/alps.pmtiles', "The map pack alps.pmtiles couldn't be read."],
    ['overview', '/home/u/packs/world-overview-7.pmtiles', "The map pack world-overview-7.pmtiles couldn't be read."],
    ['pack9', null, "A local map pack couldn't be read."],
  ])('a failure of source %s names %s', (sourceId, archive, message) => {
    const archives = {
      packs: [{ archive: '/home/u/packs/town.pmtiles' }, { archive: archive ?? '' }],
      overview: archive ? { archive } : null,
    };
    const report = mapFaultFor({ error: error({ message: 'Local tile request failed with status 404' }), sourceId }, archives);
    expect([report.kind, report.message]).toEqual(['map_pack_unreadable', message]);
  });

  test('a protocol failure crossing the worker keeps its kind in its message', () => {
    expect(mapFaultKindOf({ message: 'Invalid local tile URL' })).toBe('map_style_invalid');
    expect(mapFaultKindOf({ message: 'The local map pack could not be read' })).toBe('map_pack_unreadable');
    expect(mapFaultKindOf({ message: 'Something else' })).toBeNull();
  });

  test('each kind at most once in 10 s', () => {
    let now = 0;
    const gate = new FaultGate(() => now);
    expect(gate.pass('map_tiles_unreachable')).toBe(true);
    now = 3000;
    expect(gate.pass('map_tiles_unreachable')).toBe(false);
    expect(gate.pass('map_gl_lost')).toBe(true);
    now = 11_000;
    expect(gate.pass('map_tiles_unreachable')).toBe(true);
  });

  test.each([
    ['a pinch', { ctrlKey: true, deltaMode: 0, deltaX: 0.5, deltaY: 1.5 }, 'trackpad'],
    ['lines', { ctrlKey: false, deltaMode: 1, deltaX: 0, deltaY: 3 }, 'wheel'],
    ['whole pixels', { ctrlKey: false, deltaMode: 0, deltaX: 2, deltaY: -7 }, 'trackpad'],
    ['fractional pixels', { ctrlKey: false, deltaMode: 0, deltaX: 0, deltaY: 4.000244140625 }, 'wheel'],
  ])('a wheel gesture of %s is a %s', (_name, event, gesture) => {
    expect(classifyWheel(event)).toBe(gesture);
  });
});

describe('routes note', () => {
  const leg = (kind: 'routed' | 'direct', reason?: RoutedLeg['reason']): RoutedLeg => ({ from: 0, to: 1, length_m: 10, kind, reason });
  const base = { points: 3, download: null, routing: false, legs: [] as RoutedLeg[], pack: null as string | null, damaged: [] as DamagedPack[] };
  const failed = { kind: 'pack_checksum', message: 'pack body failed its checksum', hint: 'Download it again.', transient: false };
  const damaged = (file: string, message: string): DamagedPack => ({ file, reason: { kind: 'pack_truncated', message, hint: 'Download the region again.', transient: false } });
  const cut = damaged('city.mgraph', 'pack is truncated');

  test.each([
    ['one point', { ...base, points: 1, routing: true }, 'Routes follow roads wherever a region pack covers them.'],
    ['a download', { ...base, routing: true, download: { state: 'downloading', name: 'Berlin', slug: 'b', bytes: 8_420_000, reason: null } }, 'Downloading road data for Berlin (8.4 MB)…'],
    ['a failed download', { ...base, download: { state: 'failed', name: 'Berlin', slug: 'b', bytes: 1, reason: failed } }, 'Road data for Berlin failed: pack body failed its checksum Download it again. (pack_checksum)'],
    ['planning', { ...base, routing: true }, 'Finding roads…'],
    ['no legs', base, 'Routes follow roads wherever a region pack covers them.'],
    ['all on roads in a pack', { ...base, legs: [leg('routed')], pack: 'Berlin' }, 'Following roads in Berlin.'],
    ['all on roads', { ...base, legs: [leg('routed')] }, 'Following roads.'],
    ['all direct without a pack', { ...base, legs: [leg('direct', 'no_road_nearby'), leg('direct', 'no_pack')] }, 'No region pack covers this area, so the route plays as straight lines.'],
    ['all direct', { ...base, legs: [leg('direct', 'no_path_found')] }, 'No road path between these waypoints, so the route plays direct.'],
    ['one direct', { ...base, legs: [leg('routed'), leg('direct', 'no_road_nearby')] }, 'Following roads, except 1 stretch plays direct.'],
    ['two direct', { ...base, legs: [leg('direct'), leg('routed'), leg('direct')] }, 'Following roads, except 2 stretches play direct.'],
    ['one direct, naming the pack it follows', { ...base, legs: [leg('routed'), leg('direct', 'no_road_nearby')], pack: 'Berlin' }, 'Following roads in Berlin, except 1 stretch plays direct.'],
    ['a damaged pack where no pack routes', { ...base, legs: [leg('direct', 'no_pack')], damaged: [cut] }, 'Road pack city.mgraph (pack is truncated) is damaged, so the route plays as straight lines.'],
    [
      'two damaged packs and a third',
      { ...base, legs: [leg('direct', 'no_pack')], damaged: [cut, damaged('b.mgraph', 'not a road graph pack'), damaged('c.mgraph', 'x')] },
      'Road packs city.mgraph (pack is truncated), b.mgraph (not a road graph pack) and 1 more are damaged, so the route plays as straight lines.',
    ],
    [
      'a damaged pack where one stretch found none',
      { ...base, legs: [leg('routed'), leg('direct', 'no_pack')], pack: 'Berlin', damaged: [cut, damaged('b.mgraph', 'not a road graph pack')] },
      'Following roads in Berlin, except 1 stretch plays direct: road packs city.mgraph (pack is truncated) and b.mgraph (not a road graph pack) are damaged.',
    ],
    ['a damaged pack elsewhere does not explain a road that is not there', { ...base, legs: [leg('direct', 'no_path_found')], damaged: [cut] }, 'No road path between these waypoints, so the route plays direct.'],
  ])('%s', (_name, input, note) => {
    expect(routeNote(input as Parameters<typeof routeNote>[0])).toBe(note);
  });
});

describe('documentation links', () => {
  test.each([
    ['session_open', 'tunnel_failed', 'docs_connection'],
    ['set_location', 'device_gone', 'docs_routes'],
    ['tunnel_failed', 'tunnel_failed', 'docs_connection'],
    [null, 'ddi_mount_failed', 'docs_connection'],
    [null, 'route_zero_length', 'docs_routes'],
    [null, 'invalid_coordinate', 'docs_routes'],
    ['feedback_send', 'feedback_too_short', 'docs_home'],
    [null, null, 'docs_home'],
  ])('key %s and kind %s lead to %s', (key, kind, link) => {
    expect(docsLinkFor(key, kind)).toBe(link);
  });
});

describe('tour card placement', () => {
  const container = { width: 1000, height: 700 };

  test('beside its target, flipping when the preferred side has no room', () => {
    expect(placeCard(container, { left: 16, top: 300, width: 128, height: 38 }, 'right', 120, 16)).toEqual({
      left: 158,
      top: 259,
      side: 'right',
      tail: 60,
    });
    const nearRight = placeCard(container, { left: 900, top: 300, width: 60, height: 30 }, 'right', 100, 16);
    expect([nearRight.side, nearRight.left]).toEqual(['left', 900 - 14 - 252]);
    const nearLeft = placeCard(container, { left: 100, top: 300, width: 60, height: 30 }, 'left', 100, 16);
    expect([nearLeft.side, nearLeft.left]).toEqual(['right', 174]);
  });

  test('near the top it is clamped to the margin and its pointer still aims at the middle', () => {
    const p = placeCard(container, { left: 950, top: 16, width: 30, height: 30 }, 'left', 140, 16);
    expect(p.top).toBe(16);
    expect(p.tail).toBe(16);
    const lower = placeCard(container, { left: 950, top: 40, width: 30, height: 30 }, 'left', 140, 16);
    expect(lower.tail).toBe(55 - 16);
  });

  test('without a target it is free at the bottom, centred', () => {
    expect(placeCard(container, null, 'right', 120, 16)).toEqual({ left: 374, top: null, side: 'free', tail: 0 });
  });

  // A waypoint drawn on the map is a 14 px spot; the card keeps 8 px from it.
  const spot = (x: number, y: number) => ({ left: x - 7, top: y - 7, width: 14, height: 14 });
  const startBlock = { left: 688, top: 600, width: 320, height: 46 };
  test.each([
    ['free, a waypoint elsewhere: at the bottom', { width: 1000, height: 700 }, null, 'right', 120, [spot(100, 100)], { left: 374, top: null, side: 'free', tail: 0 }],
    ['free, a waypoint under it: just above it', { width: 1000, height: 700 }, null, 'right', 120, [spot(497, 607)], { left: 374, top: 472, side: 'free', tail: 0 }],
    ['beside its target, a waypoint under its foot: up as far as its pointer still reaches the middle', { width: 1000, height: 800 }, startBlock, 'left', 137, [spot(607, 697)], { left: 422, top: 545, side: 'left', tail: 78 }],
    ['no clear place within reach on its side: the other side', { width: 1000, height: 700 }, { left: 500, top: 300, width: 40, height: 40 }, 'right', 120, [spot(607, 207), spot(607, 267), spot(607, 327), spot(607, 387)], { left: 234, top: 260, side: 'left', tail: 60 }],
    ['no other side: further up, the pointer at its limit', { width: 1024, height: 680 }, { left: 688, top: 618, width: 320, height: 46 }, 'left', 137, [spot(650, 564)], { left: 422, top: 412, side: 'left', tail: 121 }],
    ['nowhere clear: its own place', { width: 1000, height: 700 }, null, 'right', 120, [{ left: 0, top: 0, width: 1000, height: 700 }], { left: 374, top: null, side: 'free', tail: 0 }],
  ] as const)('%s', (_name, box, target, side, height, avoid, want) => {
    expect(placeCard(box, target ? { ...target } : null, side, height, 16, avoid.map((b) => ({ ...b })))).toEqual(want);
  });
});

describe('screenshot rail', () => {
  test('drags move past the threshold only; user moves stop the advance for good', () => {
    const rail = new RailState(4);
    rail.press(100, 280);
    rail.drag(60);
    rail.release();
    expect(rail.index).toBe(0);
    expect(rail.auto).toBe(true);
    rail.press(100, 280);
    rail.drag(40);
    rail.release();
    expect(rail.index).toBe(1);
    expect(rail.auto).toBe(false);
    rail.press(100, 280);
    rail.drag(160);
    rail.release();
    expect(rail.index).toBe(0);
    rail.press(100, 280);
    rail.drag(200);
    rail.release();
    expect(rail.index).toBe(0);
  });

  test('the advance wraps from the last slide to the first and waits while hovered', () => {
    vi.useFakeTimers();
    const rail = new RailState(4);
    const stop = rail.autoplay();
    vi.advanceTimersByTime(15_000);
    expect(rail.index).toBe(3);
    vi.advanceTimersByTime(5000);
    expect(rail.index).toBe(0);
    rail.hovered = true;
    vi.advanceTimersByTime(10_000);
    expect(rail.index).toBe(0);
    rail.hovered = false;
    rail.moveTo(9);
    expect(rail.index).toBe(3);
    vi.advanceTimersByTime(10_000);
    expect(rail.index).toBe(3);
    stop();
  });
});
