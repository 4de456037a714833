// The map style builder, the local tile URLs and the globe tile-zoom rule.
import { validateStyleMin } from '@maplibre/maplibre-gl-style-spec';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import type { MapSourceDto, PackDto } from '../../src/lib/bridge/types';
import { freshModules, installFakeShell } from './fakeShell';

let style: typeof import('../../src/lib/map/style');

beforeEach(async () => {
  installFakeShell();
  style = await freshModules(() => import('../../src/lib/map/style'));
});

afterEach(() => {
  delete (window as unknown as { __TOVRELANDA__?: unknown }).__TOVRELANDA__;
});

const placeholder: MapSourceDto = {
  kind: 'placeholder',
  schema: 'none',
  name: null,
  packs: [],
  archive: null,
  tiles: [],
  glyphs: '/glyphs/{fontstack}/{range}.pbf',
  sprite: null,
  min_zoom: 0,
  max_zoom: 18,
  tile_size: 512,
  attribution: '',
  bounds: null,
  center: null,
  degraded: null,
  overview: null,
};

const pack = (archive: string, schema = 'protomaps', max_zoom = 15, bounds: PackDto['bounds'] = null): PackDto => ({
  name: archive,
  schema,
  archive,
  min_zoom: 0,
  max_zoom,
  bounds,
  center: null,
  attribution: '',
});

const source = (over: Partial<MapSourceDto>): MapSourceDto => ({ ...placeholder, kind: 'pmtiles', schema: 'protomaps', max_zoom: 14, ...over });
const ids = (s: ReturnType<typeof style.buildMapStyle>) => s.style.layers.map((l) => l.id);
const layer = (s: ReturnType<typeof style.buildMapStyle>, id: string) => {
  const found = s.style.layers.find((l) => l.id === id);
  if (!found) throw new Error(`no layer ${id}`);
  return found as Record<string, unknown> & { filter?: unknown; layout?: Record<string, unknown>; paint?: Record<string, unknown> };
};

describe('fallback style', () => {
  test.each([
    ['openmaptiles without packs or tiles, even with an overview', { schema: 'openmaptiles', overview: pack('/p/world-overview-1.pmtiles') }],
    ['the placeholder', { ...placeholder }],
    ['schema none with packs and tiles', { schema: 'none', packs: [pack('/p/a.pmtiles')], tiles: ['https://t.example/{z}/{x}/{y}.mvt'] }],
  ])('%s', (_name, over) => {
    const s = style.buildMapStyle(source(over as Partial<MapSourceDto>));
    expect(s.empty).toBe(true);
    expect(s.maxZoom).toBe(20);
    expect(s.bounds).toBeNull();
    expect(ids(s)).toEqual([
      'ground',
      'world-ocean',
      'world-land',
      'world-lake',
      'world-state',
      'world-boundary',
      'world-place',
      'graticule-coarse',
      'graticule-fine',
    ]);
    expect(Object.keys(s.style.sources)).toEqual(['ocean', 'world', 'graticule', 'graticuleCoarse']);
    expect(validateStyleMin(s.style)).toEqual([]);
  });

  test('graticules: meridians, parallels of 73 points, every fifth line major', () => {
    const fine = style.graticule(1).features;
    const meridians = fine.filter((f) => (f.geometry as GeoJSON.LineString).coordinates.length === 2);
    const parallels = fine.filter((f) => (f.geometry as GeoJSON.LineString).coordinates.length === 73);
    expect(meridians).toHaveLength(361);
    expect(parallels).toHaveLength(161);
    expect((meridians[0].geometry as GeoJSON.LineString).coordinates).toEqual([[-180, -85], [-180, 85]]);
    const at = (lat: number) => parallels.find((f) => (f.geometry as GeoJSON.LineString).coordinates[0][1] === lat)!;
    expect((at(-80).geometry as GeoJSON.LineString).coordinates.at(-1)).toEqual([180, -80]);
    expect([at(5).properties!.major, at(7).properties!.major, at(0).properties!.major]).toEqual([true, false, true]);
    const coarse = style.graticule(10).features;
    expect(coarse.filter((f) => f.properties!.major).map((f) => (f.geometry as GeoJSON.LineString).coordinates[0])).toEqual([
      [-150, -85],
      [-100, -85],
      [-50, -85],
      [0, -85],
      [50, -85],
      [100, -85],
      [150, -85],
      [-180, -50],
      [-180, 0],
      [-180, 50],
    ]);
  });
});

describe('vector style', () => {
  test('two packs and a remote: remote lowest, pack0 on top, the overview above all', () => {
    const s = style.buildMapStyle(
      source({
        packs: [pack('/data/packs/berlin.pmtiles', 'protomaps', 15, [13, 52, 14, 53]), pack('/data/packs/a b#c.pmtiles', 'openmaptiles', 14)],
        tiles: ['https://tiles.example/{z}/{x}/{y}.mvt'],
        overview: pack('/data/packs/world-overview-20250101.pmtiles', 'protomaps', 6),
      }),
    );
    expect(s.empty).toBe(false);
    expect(Object.keys(s.style.sources)).toEqual(['ocean', 'world', 'pack0', 'pack1', 'remote', 'overview']);
    const order = ids(s);
    const first = (suffix: string) => order.findIndex((id) => id.endsWith(`-${suffix}`));
    const last = (suffix: string) => order.length - 1 - [...order].reverse().findIndex((id) => id.endsWith(`-${suffix}`));
    expect(order.slice(0, 7)).toEqual(['ground', 'world-ocean', 'world-land', 'world-lake', 'world-state', 'world-boundary', 'world-place']);
    expect(first('remote')).toBe(7);
    expect(last('remote')).toBeLessThan(first('pack1'));
    expect(last('pack1')).toBeLessThan(first('pack0'));
    expect(last('pack0')).toBeLessThan(first('overview'));
    expect(order.slice(first('overview'))).toEqual(['road-primary-overview', 'road-trunk-overview', 'road-motorway-overview', 'place-label-overview']);
    // Roads of each source in class order: motorways on top.
    expect(order.filter((id) => id.startsWith('road-') && id.endsWith('-pack0'))).toEqual([
      'road-minor-pack0',
      'road-secondary-pack0',
      'road-primary-pack0',
      'road-trunk-pack0',
      'road-motorway-pack0',
      'road-label-pack0',
    ]);
    // Each source by its own schema's rules.
    expect(layer(s, 'earth-pack0')['source-layer']).toBe('earth');
    expect(layer(s, 'road-minor-pack1')['source-layer']).toBe('transportation');
    expect(order).not.toContain('earth-pack1');
    // Pack tiles through the local protocol; a pack's bounds limit its requests.
    const pack0 = s.style.sources.pack0 as { tiles: string[]; bounds?: number[]; maxzoom: number };
    expect(pack0.tiles).toEqual(['morvane-pack://localhost/%2Fdata%2Fpacks%2Fberlin.pmtiles/{z}/{x}/{y}.mvt']);
    expect(pack0.bounds).toEqual([13, 52, 14, 53]);
    expect((s.style.sources.pack1 as { tiles: string[]; bounds?: unknown }).tiles[0]).toBe(
      'morvane-pack://localhost/%2Fdata%2Fpacks%2Fa%20b%23c.pmtiles/{z}/{x}/{y}.mvt',
    );
    expect('bounds' in s.style.sources.pack1).toBe(false);
    expect(s.style.glyphs).toBe('/glyphs/{fontstack}/{range}.pbf');
    expect(validateStyleMin(s.style)).toEqual([]);
  });

  test('with an overview, remote Protomaps roads and places start at zoom 6 and the overview stops below 6', () => {
    const s = style.buildMapStyle(source({ tiles: ['https://t.example/{z}/{x}/{y}.mvt'], overview: pack('/o.pmtiles', 'protomaps', 6) }));
    expect(JSON.stringify(layer(s, 'road-motorway-remote').filter)).toContain('[">=",["zoom"],6]');
    expect(JSON.stringify(layer(s, 'place-label-remote').filter)).toContain('[">=",["zoom"],6]');
    expect(layer(s, 'road-motorway-overview').maxzoom).toBe(6);
    expect(JSON.stringify(layer(s, 'road-motorway-overview').filter)).toContain('["<",["zoom"],6]');
    expect(layer(s, 'place-label-overview').maxzoom).toBe(6);
    expect(layer(s, 'place-label-overview').layout!['symbol-sort-key']).toBeDefined();
    // Without an overview the remote draws from its own first zoom.
    const alone = style.buildMapStyle(source({ tiles: ['https://t.example/{z}/{x}/{y}.mvt'] }));
    expect(JSON.stringify(layer(alone, 'road-motorway-remote').filter)).not.toContain('zoom');
    // The OpenMapTiles rules take no start zoom.
    const omt = style.buildMapStyle(source({ schema: 'openmaptiles', tiles: ['https://t.example/{z}/{x}/{y}.mvt'], overview: pack('/o.pmtiles') }));
    expect(JSON.stringify(layer(omt, 'road-motorway-remote').filter)).not.toContain('zoom');
    expect(validateStyleMin(s.style)).toEqual([]);
    expect(validateStyleMin(omt.style)).toEqual([]);
  });

  test.each([
    ['source 14, pack 15', 14, 15, 19],
    ['source 14, pack 20', 14, 20, 22],
    ['source 16, pack 10', 16, 10, 20],
  ])('maximum zoom with %s is %i + 4 capped at 22', (_name, sourceMax, packMax, expected) => {
    const s = style.buildMapStyle(source({ max_zoom: sourceMax, packs: [pack('/a.pmtiles', 'protomaps', packMax)], overview: pack('/o.pmtiles', 'protomaps', 21) }));
    expect(s.maxZoom).toBe(expected);
  });

  test('a place label stops below its source maximum zoom', () => {
    const s = style.buildMapStyle(source({ packs: [pack('/a.pmtiles', 'openmaptiles', 14)] }));
    expect(layer(s, 'place-label-pack0').maxzoom).toBe(14);
  });

  test.each([
    ['a pack of an unknown schema', { packs: [pack('/a.pmtiles', 'mapbox')] }],
    ['a pack without its fields', { packs: [null as unknown as PackDto] }],
  ])('%s throws', (_name, over) => {
    expect(() => style.buildMapStyle(source(over))).toThrow();
  });

  test('no glyphs text gives a style without a glyph URL', () => {
    const s = style.buildMapStyle(source({ glyphs: null, packs: [pack('/a.pmtiles')] }));
    expect('glyphs' in s.style).toBe(false);
  });

  test('the projection is a globe until zoom 3 and Mercator from zoom 6', () => {
    const s = style.buildMapStyle(source({ packs: [pack('/a.pmtiles')] }));
    expect(s.style.projection).toEqual({ type: ['interpolate', ['linear'], ['zoom'], 3, 'vertical-perspective', 6, 'mercator'] });
  });
});

describe('start camera', () => {
  test.each([
    ['a centre', { center: [10, 50, 8], bounds: [0, 0, 2, 2] }, [10, 50], 8],
    ['bounds alone', { bounds: [0, 40, 10, 50] }, [5, 45], 4],
    ['neither', {}, [-98.58, 39.83], 4],
  ])('%s', (_name, over, center, zoom) => {
    for (const s of [style.buildMapStyle(source({ ...(over as Partial<MapSourceDto>), packs: [pack('/a.pmtiles')] })), style.buildMapStyle(source(over as Partial<MapSourceDto>))]) {
      expect(s.center).toEqual(center);
      expect(s.zoom).toBe(zoom);
    }
  });

  test('coverage bounds are the source bounds of a vector style only', () => {
    expect(style.buildMapStyle(source({ bounds: [0, 40, 10, 50], packs: [pack('/a.pmtiles')] })).bounds).toEqual([0, 40, 10, 50]);
    expect(style.buildMapStyle(source({ bounds: [0, 40, 10, 50] })).bounds).toBeNull();
  });
});

// Features as the map library evaluates them, with the style library's own
// expression engine.
describe('layer rules evaluated', () => {
  const evaluate = async (filter: unknown, zoom: number, properties: Record<string, unknown>, type = 'Point') => {
    const styleLib = await import('@maplibre/maplibre-gl-style-spec');
    const compiled = styleLib.featureFilter(filter as never);
    return compiled.filter({ zoom }, { type: ({ Point: 1, LineString: 2, Polygon: 3 } as Record<string, 1 | 2 | 3>)[type], properties, geometry: [] } as never);
  };

  test('a world place of rank 3 is drawn from zoom 5; world labels stop at 8 and boundaries at 9', async () => {
    const s = style.buildMapStyle(placeholder);
    const place = layer(s, 'world-place');
    expect(await evaluate(place.filter, 4, { kind: 'place', rank: 3 })).toBe(false);
    expect(await evaluate(place.filter, 5, { kind: 'place', rank: 3 })).toBe(true);
    expect(await evaluate(place.filter, 2, { kind: 'place', rank: 0 })).toBe(true);
    expect(place.maxzoom).toBe(8);
    expect(layer(s, 'world-boundary').maxzoom).toBe(9);
    expect(layer(s, 'world-state').maxzoom).toBe(9);
  });

  test('Protomaps parks, places and boundaries', async () => {
    const s = style.buildMapStyle(source({ packs: [pack('/a.pmtiles', 'protomaps', 15)] }));
    expect(await evaluate(layer(s, 'park-pack0').filter, 12, { kind: 'cemetery' }, 'Polygon')).toBe(true);
    expect(await evaluate(layer(s, 'landuse-pack0').filter, 12, { kind: 'cemetery' }, 'Polygon')).toBe(false);
    expect(await evaluate(layer(s, 'landuse-pack0').filter, 12, { kind: 'industrial' }, 'Polygon')).toBe(true);
    const places = layer(s, 'place-label-pack0').filter;
    expect(await evaluate(places, 8, { name: 'Town', min_zoom: 9 })).toBe(false);
    expect(await evaluate(places, 9, { name: 'Town', min_zoom: 9 })).toBe(true);
    expect(await evaluate(places, 9, { name: 'Town' })).toBe(true);
    expect(await evaluate(places, 15, { name: 'Town' })).toBe(false);
    expect(await evaluate(layer(s, 'boundary-pack0').filter, 8, { kind_detail: 4 }, 'LineString')).toBe(true);
    expect(await evaluate(layer(s, 'boundary-pack0').filter, 8, { kind_detail: 8 }, 'LineString')).toBe(false);
    expect(await evaluate(layer(s, 'water-pack0').filter, 8, {}, 'LineString')).toBe(false);
    expect(await evaluate(layer(s, 'waterway-pack0').filter, 10, {}, 'LineString')).toBe(true);
    expect(await evaluate(layer(s, 'road-secondary-pack0').filter, 10, { kind_detail: 'tertiary_link' }, 'LineString')).toBe(true);
    expect(await evaluate(layer(s, 'road-secondary-pack0').filter, 10, { kind_detail: 'primary' }, 'LineString')).toBe(false);
  });
});

describe('local tile URLs', () => {
  test('the pack URL of a tile: archive decoded and encoded again as one component', () => {
    const template = style.packTileTemplate('/home/me/packs/Köln 2.pmtiles');
    expect(template).toBe('morvane-pack://localhost/%2Fhome%2Fme%2Fpacks%2FK%C3%B6ln%202.pmtiles/{z}/{x}/{y}.mvt');
    const url = template.replace('{z}', '12').replace('{x}', '2138').replace('{y}', '1370');
    expect(style.packTileRequestUrl(url)).toBe('pack://localhost/%2Fhome%2Fme%2Fpacks%2FK%C3%B6ln%202.pmtiles/12/2138/1370.mvt');
  });

  test.each([
    ['four parts after the archive', 'morvane-pack://localhost/%2Fa.pmtiles/1/2/3/4.mvt'],
    ['none', 'morvane-pack://localhost/%2Fa.pmtiles'],
    ['two', 'morvane-pack://localhost/%2Fa.pmtiles/1/2.mvt'],
    ['a broken escape', 'morvane-pack://localhost/%E0%A4%A/1/2/3.mvt'],
  ])('%s fails as an invalid local tile URL', (_name, url) => {
    let failure: unknown;
    try {
      style.packTileRequestUrl(url);
    } catch (e) {
      failure = e;
    }
    expect(failure).toBeInstanceOf(style.MapProtocolError);
    expect(failure).toMatchObject({ name: 'MapProtocolError', message: 'Invalid local tile URL', mapFaultKind: 'map_style_invalid' });
  });

  const tileUrl = 'morvane-pack://localhost/%2Fa.pmtiles/1/0/0.mvt';
  const answer = (status: number, body = '') => async () => new Response(status === 204 ? null : body, { status });

  test.each([
    [404, 'map_pack_unreadable'],
    [403, 'map_pack_unreadable'],
    [500, 'map_pack_unreadable'],
    [400, 'map_style_invalid'],
  ])('status %i becomes %s', async (status, kind) => {
    await expect(style.fetchPackTile(tileUrl, new AbortController().signal, answer(status, 'x'))).rejects.toMatchObject({
      mapFaultKind: kind,
      message: `Local tile request failed with status ${status}`,
    });
  });

  test('200 and 204 hand over the body; a failed fetch is unreadable unless cancelled', async () => {
    const asked: string[] = [];
    const body = await style.fetchPackTile(tileUrl, new AbortController().signal, async (url) => {
      asked.push(String(url));
      return new Response(new Uint8Array([0x1a, 0x02]), { status: 200 });
    });
    expect(asked).toEqual(['pack://localhost/%2Fa.pmtiles/1/0/0.mvt']);
    expect([...new Uint8Array(body)]).toEqual([0x1a, 0x02]);
    expect((await style.fetchPackTile(tileUrl, new AbortController().signal, answer(204))).byteLength).toBe(0);
    const broken = async () => {
      throw new TypeError('Load failed');
    };
    await expect(style.fetchPackTile(tileUrl, new AbortController().signal, broken)).rejects.toMatchObject({
      mapFaultKind: 'map_pack_unreadable',
      message: 'The local map pack could not be read',
    });
    const cancelled = new AbortController();
    cancelled.abort();
    const abortError = new DOMException('aborted', 'AbortError');
    await expect(
      style.fetchPackTile(tileUrl, cancelled.signal, async () => {
        throw abortError;
      }),
    ).rejects.toBe(abortError);
  });
});

describe('glyph ranges', () => {
  const page = 'tovrelanda://localhost/';
  test.each([
    ['an embedded range stays', 'tovrelanda://localhost/glyphs/Noto%20Sans%20Medium/0-255.pbf', 'tovrelanda://localhost/glyphs/Noto%20Sans%20Medium/0-255.pbf'],
    ['a relative embedded range stays', '/glyphs/Noto Sans Regular/8192-8447.pbf', '/glyphs/Noto Sans Regular/8192-8447.pbf'],
    ['Cyrillic goes to the refusing protocol', 'tovrelanda://localhost/glyphs/Noto%20Sans%20Medium/1024-1279.pbf', 'morvane-glyphs://localhost/glyphs/Noto%20Sans%20Medium/1024-1279.pbf'],
    ['a remote glyph service is left alone', 'https://fonts.example/glyphs/A/1024-1279.pbf', 'https://fonts.example/glyphs/A/1024-1279.pbf'],
    ['another asset is left alone', 'tovrelanda://localhost/world.geojson', 'tovrelanda://localhost/world.geojson'],
  ])('%s', (_name, url, expected) => {
    expect(style.glyphRequestUrl(url, page)).toBe(expected);
  });
});

describe('globe tile zoom', () => {
  test.each([
    ['at zoom 6 the requested zoom stands', 3, 6, 80, 3],
    ['on the equator a hair above z', 3, 4, 0, 3.000001],
    ['at 60 degrees one level more', 2, 3, 60, 3.000001],
    ['near the pole at most two above', 3, 4, 89, 5],
    ['at least up to 4', 1, 3, 89.9, 4],
    ['never above 6', 5, 5.5, 85, 6],
  ])('%s', (_name, z, mapZoom, latitude, expected) => {
    expect(style.globeTileZoomFor(z, mapZoom, latitude)).toBeCloseTo(expected, 5);
  });
});
