// The whole map style, built in the page from the backend's map source: the
// embedded world under everything, then the vector layers of each source by
// its tile schema, the world overview on top, and a globe that flattens into
// Web Mercator as the user zooms in. Local archives are read tile by tile
// through the "morvane-pack" protocol, which turns each request into one on
// the backend's "pack" scheme.
import type { Feature, FeatureCollection } from 'geojson';
import maplibregl from 'maplibre-gl';
import type {
  ExpressionSpecification,
  FilterSpecification,
  LayerSpecification,
  ProjectionSpecification,
  SourceSpecification,
  StyleSpecification,
} from 'maplibre-gl';
import { packUrl } from '../bridge/bridge';
import type { MapSourceDto } from '../bridge/types';

export const mapColours = {
  ground: '#0a0a0a',
  water: '#0e0e0e',
  waterEdge: '#1a1a1a',
  landcover: '#0d0d0d',
  park: '#101010',
  building: '#151515',
  buildingEdge: '#1d1d1d',
  motorway: '#32322f',
  trunk: '#2c2c2a',
  primary: '#282826',
  secondary: '#232323',
  minor: '#1c1c1c',
  path: '#191919',
  rail: '#171717',
  boundary: '#242424',
  label: '#c9c6c0',
  labelMinor: '#8d8b86',
  labelHalo: '#050505',
  waterLabel: '#6f7175',
  graticule: '#141414',
  graticuleMajor: '#1c1c1c',
} as const;

export const regularFont = ['Noto Sans Regular'];
export const mediumFont = ['Noto Sans Medium'];

/** Where the camera starts when the source says nothing about it. */
export const defaultCentre: [number, number] = [-98.58, 39.83];
export const defaultZoom = 4;
export const fallbackMaxZoom = 20;

export type Bounds = [number, number, number, number];

export interface MapStyleResult {
  style: StyleSpecification;
  center: [number, number];
  zoom: number;
  maxZoom: number;
  bounds: Bounds | null;
  empty: boolean;
}

type Schema = 'openmaptiles' | 'protomaps';
type Expr = ExpressionSpecification;

/** A failure of the local tile protocol, with the kind under which the map
 *  view reports it. */
export class MapProtocolError extends Error {
  readonly mapFaultKind: 'map_style_invalid' | 'map_pack_unreadable';
  constructor(message: string, mapFaultKind: 'map_style_invalid' | 'map_pack_unreadable') {
    super(message);
    this.name = 'MapProtocolError';
    this.mapFaultKind = mapFaultKind;
  }
}

// ---- road classes ------------------------------------------------------------

type RoadClass = 'minor' | 'secondary' | 'primary' | 'trunk' | 'motorway';

interface RoadRule {
  name: RoadClass;
  openmaptiles: string[];
  protomaps: string[];
  widths: [number, number][];
}

// Drawn in this order, so motorways lie on top.
export const roadClasses: RoadRule[] = [
  {
    name: 'minor',
    openmaptiles: ['minor', 'service', 'track'],
    protomaps: ['residential', 'unclassified', 'service', 'track', 'living_street'],
    widths: [[12, 0.4], [14, 1.2], [16, 3], [18, 9]],
  },
  {
    name: 'secondary',
    openmaptiles: ['secondary', 'tertiary'],
    protomaps: ['secondary', 'secondary_link', 'tertiary', 'tertiary_link'],
    widths: [[9, 0.5], [12, 1.2], [14, 2.4], [16, 6], [18, 16]],
  },
  {
    name: 'primary',
    openmaptiles: ['primary'],
    protomaps: ['primary', 'primary_link'],
    widths: [[7, 0.6], [10, 1.4], [14, 3.2], [16, 8], [18, 20]],
  },
  {
    name: 'trunk',
    openmaptiles: ['trunk'],
    protomaps: ['trunk', 'trunk_link'],
    widths: [[6, 0.7], [10, 1.6], [14, 3.6], [16, 9], [18, 22]],
  },
  {
    name: 'motorway',
    openmaptiles: ['motorway'],
    protomaps: ['motorway', 'motorway_link'],
    widths: [[5, 0.8], [10, 2], [14, 4.4], [16, 11], [18, 26]],
  },
];

export const parkKinds = [
  'park',
  'garden',
  'forest',
  'wood',
  'grass',
  'grassland',
  'meadow',
  'scrub',
  'wetland',
  'nature_reserve',
  'national_park',
  'protected_area',
  'recreation_ground',
  'village_green',
  'allotments',
  'golf_course',
  'cemetery',
  'pitch',
  'zoo',
];

// ---- expression helpers ------------------------------------------------------------

/** Linear over zoom between the given stops. */
function byZoom(stops: [number, number][]): Expr {
  return ['interpolate', ['linear'], ['zoom'], ...stops.flat()] as Expr;
}

const nameText: Expr = ['coalesce', ['get', 'name:en'], ['get', 'name']];
const isPolygon: Expr = ['==', ['geometry-type'], 'Polygon'];
const isLine: Expr = ['==', ['geometry-type'], 'LineString'];
const within = (key: string, values: string[]): Expr => ['in', ['get', key], ['literal', values]];
/** A numeric property, or `absent` when the feature lacks it or it is no
 *  number (a text such as "4" counts as 4). */
const numberOf = (key: string, absent: number): Expr => ['to-number', ['coalesce', ['get', key], absent]];
const all = (...parts: Expr[]): FilterSpecification => (parts.length === 1 ? parts[0] : ['all', ...parts]) as FilterSpecification;

function roadLayer(rule: RoadRule, sourceId: string, schema: Schema, extra: Expr[] = [], maxzoom?: number): LayerSpecification {
  const key = schema === 'openmaptiles' ? 'class' : 'kind_detail';
  return {
    id: `road-${rule.name}-${sourceId}`,
    type: 'line',
    source: sourceId,
    'source-layer': schema === 'openmaptiles' ? 'transportation' : 'roads',
    ...(maxzoom !== undefined ? { maxzoom } : {}),
    filter: all(within(key, rule[schema]), ...extra),
    layout: { 'line-cap': 'round', 'line-join': 'round' },
    paint: { 'line-color': mapColours[rule.name], 'line-width': byZoom(rule.widths) },
  };
}

const roadLabelLayout = {
  'symbol-placement': 'line' as const,
  'text-field': nameText,
  'text-font': regularFont,
  'text-size': 10.5,
  'text-letter-spacing': 0.02,
};
const roadLabelPaint = { 'text-color': mapColours.labelMinor, 'text-halo-color': mapColours.labelHalo, 'text-halo-width': 1.1 };
const waterLabelLayout = { 'text-field': nameText, 'text-font': regularFont, 'text-size': 11, 'text-max-width': 7 };
const waterLabelPaint = { 'text-color': mapColours.waterLabel, 'text-halo-color': mapColours.labelHalo, 'text-halo-width': 1 };
const placeLabelPaint = { 'text-color': mapColours.label, 'text-halo-color': mapColours.labelHalo, 'text-halo-width': 1.4 };

function placeLabelSize(major: Expr): Expr {
  return ['interpolate', ['linear'], ['zoom'], 6, ['case', major, 14, 11], 14, ['case', major, 20, 13]] as Expr;
}

// ---- OpenMapTiles --------------------------------------------------------------

function openMapTilesLayers(id: string, maxZoom: number): LayerSpecification[] {
  const src = { source: id };
  return [
    { id: `landcover-${id}`, type: 'fill', ...src, 'source-layer': 'landcover', paint: { 'fill-color': mapColours.landcover } },
    { id: `park-${id}`, type: 'fill', ...src, 'source-layer': 'park', paint: { 'fill-color': mapColours.park } },
    { id: `water-${id}`, type: 'fill', ...src, 'source-layer': 'water', paint: { 'fill-color': mapColours.water } },
    {
      id: `waterway-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'waterway',
      minzoom: 9,
      paint: { 'line-color': mapColours.waterEdge, 'line-width': byZoom([[9, 0.4], [14, 1.4], [18, 5]]) },
    },
    {
      id: `building-${id}`,
      type: 'fill',
      ...src,
      'source-layer': 'building',
      minzoom: 13,
      paint: { 'fill-color': mapColours.building, 'fill-opacity': byZoom([[13, 0], [14.5, 1]]) },
    },
    {
      id: `building-edge-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'building',
      minzoom: 15,
      paint: { 'line-color': mapColours.buildingEdge, 'line-width': 1, 'line-opacity': byZoom([[15, 0], [16, 1]]) },
    },
    {
      id: `rail-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'transportation',
      minzoom: 11,
      filter: ['==', ['get', 'class'], 'rail'],
      paint: { 'line-color': mapColours.rail, 'line-width': 0.8 },
    },
    {
      id: `path-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'transportation',
      minzoom: 14,
      filter: within('class', ['path', 'pedestrian']) as FilterSpecification,
      paint: { 'line-color': mapColours.path, 'line-width': byZoom([[14, 0.4], [18, 2.5]]), 'line-dasharray': [2, 2] },
    },
    ...roadClasses.map((rule) => roadLayer(rule, id, 'openmaptiles')),
    {
      id: `boundary-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'boundary',
      filter: ['<=', numberOf('admin_level', 99), 6],
      paint: { 'line-color': mapColours.boundary, 'line-width': 0.8, 'line-dasharray': [3, 2] },
    },
    {
      id: `road-label-${id}`,
      type: 'symbol',
      ...src,
      'source-layer': 'transportation_name',
      minzoom: 13,
      layout: roadLabelLayout,
      paint: roadLabelPaint,
    },
    { id: `water-label-${id}`, type: 'symbol', ...src, 'source-layer': 'water_name', minzoom: 10, layout: waterLabelLayout, paint: waterLabelPaint },
    {
      id: `place-label-${id}`,
      type: 'symbol',
      ...src,
      'source-layer': 'place',
      maxzoom: maxZoom,
      layout: {
        'text-field': nameText,
        'text-font': mediumFont,
        'text-size': placeLabelSize(['<=', numberOf('rank', 99), 4]),
        'text-max-width': 8,
        'text-letter-spacing': 0.04,
      },
      paint: placeLabelPaint,
    },
  ];
}

// ---- Protomaps -------------------------------------------------------------------

const protomapsPlaceSize = placeLabelSize(['>=', numberOf('population_rank', 0), 10]);

function protomapsPlaceLabel(id: string, maxZoom: number, startZoom: number | undefined, layerId = `place-label-${id}`): LayerSpecification {
  const filter: Expr[] = [['<=', numberOf('min_zoom', 0), ['zoom']]];
  if (startZoom !== undefined) filter.push(['>=', ['zoom'], startZoom]);
  filter.push(['<', ['zoom'], maxZoom]);
  return {
    id: layerId,
    type: 'symbol',
    source: id,
    'source-layer': 'places',
    maxzoom: maxZoom,
    filter: all(...filter),
    layout: {
      'text-field': nameText,
      'text-font': mediumFont,
      'text-size': protomapsPlaceSize,
      'text-max-width': 8,
      'text-letter-spacing': 0.04,
    },
    paint: placeLabelPaint,
  };
}

function protomapsLayers(id: string, maxZoom: number, startZoom?: number): LayerSpecification[] {
  const src = { source: id };
  const roadsFrom: Expr[] = startZoom !== undefined ? [['>=', ['zoom'], startZoom]] : [];
  const hasName: Expr = ['has', 'name'];
  return [
    { id: `earth-${id}`, type: 'fill', ...src, 'source-layer': 'earth', filter: isPolygon as FilterSpecification, paint: { 'fill-color': mapColours.ground } },
    { id: `landcover-${id}`, type: 'fill', ...src, 'source-layer': 'landcover', paint: { 'fill-color': mapColours.landcover } },
    {
      id: `landuse-${id}`,
      type: 'fill',
      ...src,
      'source-layer': 'landuse',
      filter: ['!', within('kind', parkKinds)],
      paint: { 'fill-color': mapColours.landcover },
    },
    { id: `park-${id}`, type: 'fill', ...src, 'source-layer': 'landuse', filter: within('kind', parkKinds) as FilterSpecification, paint: { 'fill-color': mapColours.park } },
    { id: `water-${id}`, type: 'fill', ...src, 'source-layer': 'water', filter: isPolygon as FilterSpecification, paint: { 'fill-color': mapColours.water } },
    {
      id: `waterway-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'water',
      minzoom: 9,
      filter: isLine as FilterSpecification,
      paint: { 'line-color': mapColours.waterEdge, 'line-width': byZoom([[9, 0.4], [14, 1.4], [18, 5]]) },
    },
    {
      id: `building-${id}`,
      type: 'fill',
      ...src,
      'source-layer': 'buildings',
      minzoom: 13,
      filter: isPolygon as FilterSpecification,
      paint: { 'fill-color': mapColours.building, 'fill-opacity': byZoom([[13, 0], [14.5, 1]]) },
    },
    {
      id: `building-edge-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'buildings',
      minzoom: 15,
      filter: isPolygon as FilterSpecification,
      paint: { 'line-color': mapColours.buildingEdge, 'line-width': 1, 'line-opacity': byZoom([[15, 0], [16, 1]]) },
    },
    {
      id: `rail-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'roads',
      minzoom: 11,
      filter: ['==', ['get', 'kind'], 'rail'],
      paint: { 'line-color': mapColours.rail, 'line-width': 0.8 },
    },
    {
      id: `path-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'roads',
      minzoom: 14,
      filter: ['==', ['get', 'kind'], 'path'],
      paint: { 'line-color': mapColours.path, 'line-width': byZoom([[14, 0.4], [18, 2.5]]), 'line-dasharray': [2, 2] },
    },
    ...roadClasses.map((rule) => roadLayer(rule, id, 'protomaps', roadsFrom)),
    {
      id: `boundary-${id}`,
      type: 'line',
      ...src,
      'source-layer': 'boundaries',
      filter: ['<=', numberOf('kind_detail', 99), 6],
      paint: { 'line-color': mapColours.boundary, 'line-width': 0.8, 'line-dasharray': [3, 2] },
    },
    {
      id: `road-label-${id}`,
      type: 'symbol',
      ...src,
      'source-layer': 'roads',
      minzoom: 13,
      filter: hasName as FilterSpecification,
      layout: roadLabelLayout,
      paint: roadLabelPaint,
    },
    {
      id: `water-label-${id}`,
      type: 'symbol',
      ...src,
      'source-layer': 'water',
      minzoom: 10,
      filter: hasName as FilterSpecification,
      layout: waterLabelLayout,
      paint: waterLabelPaint,
    },
    protomapsPlaceLabel(id, maxZoom, startZoom),
  ];
}

/** The world overview: major roads and ranked place labels below zoom 6,
 *  where the region archives and remote tiles take over. Land and water come
 *  from the embedded world base. */
export const overviewUntil = 6;

function overviewLayers(): LayerSpecification[] {
  const id = 'overview';
  const below: Expr = ['<', ['zoom'], overviewUntil];
  const roads = roadClasses.filter((r) => r.name === 'primary' || r.name === 'trunk' || r.name === 'motorway');
  const place = protomapsPlaceLabel(id, overviewUntil, undefined);
  const sortKey: Expr = [
    'match',
    ['get', 'kind'],
    'country',
    0,
    'region',
    40,
    ['-', 30, numberOf('population_rank', 0)],
  ] as Expr;
  return [
    ...roads.map((rule) => roadLayer(rule, id, 'protomaps', [below], overviewUntil)),
    { ...place, layout: { ...(place as { layout: object }).layout, 'symbol-sort-key': sortKey } } as LayerSpecification,
  ];
}

function schemaLayers(schema: string, id: string, maxZoom: number, startZoom?: number): LayerSpecification[] {
  if (schema === 'openmaptiles') return openMapTilesLayers(id, maxZoom);
  if (schema === 'protomaps') return protomapsLayers(id, maxZoom, startZoom);
  throw new Error(`unknown tile schema ${JSON.stringify(schema)} of source ${id}`);
}

// ---- world base ----------------------------------------------------------------------

const mercatorLimit = 85.06;

function oceanData(): FeatureCollection {
  const half = (west: number, east: number): Feature => ({
    type: 'Feature',
    properties: {},
    geometry: {
      type: 'Polygon',
      coordinates: [[[west, -mercatorLimit], [east, -mercatorLimit], [east, mercatorLimit], [west, mercatorLimit], [west, -mercatorLimit]]],
    },
  });
  return { type: 'FeatureCollection', features: [half(-180, 0), half(0, 180)] };
}

function worldSources(): Record<string, SourceSpecification> {
  return {
    ocean: { type: 'geojson', data: oceanData(), maxzoom: 0, buffer: 0 },
    world: { type: 'geojson', data: '/world.geojson', maxzoom: 7, buffer: 16, tolerance: 1.5 },
  };
}

const worldKind = (kind: string): Expr => ['==', ['get', 'kind'], kind];

function worldLayers(): LayerSpecification[] {
  return [
    { id: 'world-ocean', type: 'fill', source: 'ocean', paint: { 'fill-color': mapColours.water } },
    { id: 'world-land', type: 'fill', source: 'world', filter: worldKind('land') as FilterSpecification, paint: { 'fill-color': mapColours.ground } },
    { id: 'world-lake', type: 'fill', source: 'world', filter: worldKind('lake') as FilterSpecification, paint: { 'fill-color': mapColours.water } },
    {
      id: 'world-state',
      type: 'line',
      source: 'world',
      maxzoom: 9,
      filter: worldKind('state') as FilterSpecification,
      paint: { 'line-color': mapColours.boundary, 'line-width': 0.5, 'line-opacity': byZoom([[3, 0], [5, 0.6], [8, 0.25]]) },
    },
    {
      id: 'world-boundary',
      type: 'line',
      source: 'world',
      maxzoom: 9,
      filter: worldKind('boundary') as FilterSpecification,
      paint: {
        'line-color': mapColours.boundary,
        'line-width': 0.8,
        'line-dasharray': [3, 2],
        'line-opacity': byZoom([[1, 0.5], [6, 0.8], [9, 0.3]]),
      },
    },
    {
      id: 'world-place',
      type: 'symbol',
      source: 'world',
      maxzoom: 8,
      filter: all(worldKind('place'), ['>=', ['zoom'], ['+', 2, numberOf('rank', 0)]]),
      layout: {
        'text-field': ['get', 'name'],
        'text-font': mediumFont,
        'text-size': byZoom([[2, 10], [7, 13]]),
        'text-letter-spacing': 0.04,
        'text-max-width': 8,
      },
      paint: { 'text-color': mapColours.labelMinor, 'text-halo-color': mapColours.labelHalo, 'text-halo-width': 1.2 },
    },
  ];
}

// ---- graticule --------------------------------------------------------------------------

/** Meridians every `step` degrees from -180 to 180 (each from -85 to 85) and
 *  parallels from -80 to 80 (73 points each, 5 degrees apart); a line is major
 *  on multiples of five steps. */
export function graticule(step: number): FeatureCollection {
  const features: Feature[] = [];
  const major = (value: number) => Math.abs(Math.round(value / step)) % 5 === 0;
  const line = (coordinates: [number, number][], isMajor: boolean): Feature => ({
    type: 'Feature',
    properties: { major: isMajor },
    geometry: { type: 'LineString', coordinates },
  });
  for (let k = Math.ceil(-180 / step); k * step <= 180; k += 1) {
    const lon = k * step;
    features.push(line([[lon, -85], [lon, 85]], major(lon)));
  }
  for (let k = Math.ceil(-80 / step); k * step <= 80; k += 1) {
    const lat = k * step;
    const points: [number, number][] = [];
    for (let i = 0; i <= 72; i += 1) points.push([-180 + i * 5, lat]);
    features.push(line(points, major(lat)));
  }
  return { type: 'FeatureCollection', features };
}

const graticulePaint = {
  'line-color': ['case', ['==', ['get', 'major'], true], mapColours.graticuleMajor, mapColours.graticule] as Expr,
  'line-width': 1,
};

// ---- the style ----------------------------------------------------------------------------

/** A globe when zoomed out, flattening into Web Mercator by zoom 6. */
export function projection(): ProjectionSpecification {
  return { type: ['interpolate', ['linear'], ['zoom'], 3, 'vertical-perspective', 6, 'mercator'] };
}

/** "morvane-pack://localhost/", the archive path as one percent-encoded
 *  component, then "/{z}/{x}/{y}.mvt". */
export function packTileTemplate(archive: string): string {
  return `morvane-pack://localhost/${encodeURIComponent(archive)}/{z}/{x}/{y}.mvt`;
}

function vectorSource(tiles: string[], minzoom: number, maxzoom: number, bounds?: Bounds | null): SourceSpecification {
  return { type: 'vector', tiles, minzoom, maxzoom, ...(bounds ? { bounds } : {}) };
}

function camera(source: MapSourceDto): { center: [number, number]; zoom: number } {
  const bounds = source.bounds;
  const center: [number, number] = source.center
    ? [source.center[0], source.center[1]]
    : bounds
      ? [(bounds[0] + bounds[2]) / 2, (bounds[1] + bounds[3]) / 2]
      : [...defaultCentre];
  return { center, zoom: source.center ? source.center[2] : defaultZoom };
}

function withGlyphs(source: MapSourceDto): { glyphs?: string } {
  return source.glyphs ? { glyphs: source.glyphs } : {};
}

function fallbackStyle(source: MapSourceDto): MapStyleResult {
  const style: StyleSpecification = {
    version: 8,
    ...withGlyphs(source),
    projection: projection(),
    sources: {
      ...worldSources(),
      graticule: { type: 'geojson', data: graticule(1) },
      graticuleCoarse: { type: 'geojson', data: graticule(10) },
    },
    layers: [
      { id: 'ground', type: 'background', paint: { 'background-color': mapColours.ground } },
      ...worldLayers(),
      { id: 'graticule-coarse', type: 'line', source: 'graticuleCoarse', maxzoom: 8, paint: graticulePaint },
      { id: 'graticule-fine', type: 'line', source: 'graticule', minzoom: 8, paint: graticulePaint },
    ],
  };
  return { style, ...camera(source), maxZoom: fallbackMaxZoom, bounds: null, empty: true };
}

/** The map style for a map source, with the camera to start from, the
 *  map's maximum zoom and the area that local data covers. Throws on a
 *  source that breaks its own shape (an unknown schema, a missing field). */
export function buildMapStyle(source: MapSourceDto): MapStyleResult {
  const vector =
    (source.schema === 'openmaptiles' || source.schema === 'protomaps') && (source.packs.length > 0 || source.tiles.length > 0);
  if (!vector) return fallbackStyle(source);

  const sources: Record<string, SourceSpecification> = worldSources();
  const sets: LayerSpecification[][] = [];
  source.packs.forEach((pack, i) => {
    const id = `pack${i}`;
    sources[id] = vectorSource([packTileTemplate(pack.archive)], pack.min_zoom, pack.max_zoom, pack.bounds);
    sets.push(schemaLayers(pack.schema, id, pack.max_zoom));
  });
  if (source.tiles.length > 0) {
    sources.remote = vectorSource([...source.tiles], source.min_zoom, source.max_zoom);
    sets.push(schemaLayers(source.schema, 'remote', source.max_zoom, source.overview ? overviewUntil : undefined));
  }
  if (source.overview) {
    sources.overview = vectorSource([packTileTemplate(source.overview.archive)], source.overview.min_zoom, source.overview.max_zoom);
  }

  // The remote layers lowest, then the packs from the last to the first, so
  // that the first pack is drawn on top; the overview above them all.
  const layers: LayerSpecification[] = [
    { id: 'ground', type: 'background', paint: { 'background-color': mapColours.ground } },
    ...worldLayers(),
    ...sets.reverse().flat(),
    ...(source.overview ? overviewLayers() : []),
  ];

  const largest = Math.max(source.max_zoom, ...source.packs.map((p) => p.max_zoom));
  const style: StyleSpecification = {
    version: 8,
    ...withGlyphs(source),
    projection: projection(),
    sources,
    layers,
  };
  return { style, ...camera(source), maxZoom: Math.min(largest + 4, 22), bounds: source.bounds ?? null, empty: false };
}

// ---- the local tile protocol ------------------------------------------------------------

const invalidTileUrl = () => new MapProtocolError('Invalid local tile URL', 'map_style_invalid');

/** The "pack" scheme URL of the tile that a morvane-pack URL names. */
export function packTileRequestUrl(url: string): string {
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    throw invalidTileUrl();
  }
  const parts = path.replace(/^\//, '').split('/');
  if (parts.length !== 4) throw invalidTileUrl();
  let archive: string;
  try {
    archive = decodeURIComponent(parts[0]);
  } catch {
    throw invalidTileUrl();
  }
  return `${packUrl(archive)}/${parts.slice(1).join('/')}`;
}

/** Fetches one local tile through the "pack" scheme; its bytes unchanged. */
export async function fetchPackTile(url: string, signal: AbortSignal, fetcher: typeof fetch = fetch): Promise<ArrayBuffer> {
  const target = packTileRequestUrl(url);
  let response: Response;
  try {
    response = await fetcher(target, { signal });
  } catch (failure) {
    // A cancelled request is the map library's own doing: handed back as it
    // came, it counts as a cancellation and not as a failure.
    if (signal.aborted) throw failure;
    throw new MapProtocolError('The local map pack could not be read', 'map_pack_unreadable');
  }
  if (!response.ok) {
    throw new MapProtocolError(
      `Local tile request failed with status ${response.status}`,
      response.status === 400 ? 'map_style_invalid' : 'map_pack_unreadable',
    );
  }
  // 204: a tile the archive does not hold, with an empty body.
  return response.arrayBuffer();
}

export const packProtocol = 'morvane-pack';

/** Adds the "morvane-pack" protocol to the map library; answers the function
 *  that removes it. */
export function registerPackProtocol(): () => void {
  maplibregl.addProtocol(packProtocol, async (params, abort) => ({ data: await fetchPackTile(params.url, abort.signal) }));
  return () => maplibregl.removeProtocol(packProtocol);
}

// ---- glyph ranges that are not embedded ----------------------------------------------------------

/** The glyph ranges the program embeds, by their first code point: Latin,
 *  Greek, the combining marks, Latin Extended Additional and punctuation. */
export const embeddedGlyphRanges = [0, 256, 512, 768, 7680, 8192];

export const missingGlyphProtocol = 'morvane-glyphs';

/** Where the map library asks for a glyph range. A range of the page's own
 *  glyphs that is not embedded would be answered with the page itself,
 *  which reads as a range without glyphs, and a label in that script would
 *  vanish; sent to a protocol that refuses it instead, the map library
 *  draws those characters with the system's fonts. */
export function glyphRequestUrl(url: string, pageOrigin: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url, pageOrigin);
  } catch {
    return url;
  }
  // Compared by scheme and host: the program's own scheme has no origin of
  // the web's kind.
  const page = new URL(pageOrigin);
  if (parsed.protocol !== page.protocol || parsed.host !== page.host) return url;
  const range = /^\/glyphs\/[^/]+\/(\d+)-\d+\.pbf$/.exec(parsed.pathname);
  if (!range || embeddedGlyphRanges.includes(Number(range[1]))) return url;
  return `${missingGlyphProtocol}://localhost${parsed.pathname}`;
}

/** Adds the protocol that refuses glyph ranges the program does not embed;
 *  answers the function that removes it. */
export function registerMissingGlyphProtocol(): () => void {
  maplibregl.addProtocol(missingGlyphProtocol, async (params) => {
    throw new Error(`glyph range not embedded: ${params.url}`);
  });
  return () => maplibregl.removeProtocol(missingGlyphProtocol);
}

// ---- tile zoom on the globe ------------------------------------------------------------------

type TileZoomFunction = ((requestedZoom: number, ...rest: number[]) => number) & { globeRule?: true };

/** The tile zoom for a requested ideal zoom `z` at map zoom `mapZoom` with
 *  the map centre at `latitude` degrees: below zoom 6 the globe shrinks
 *  towards its poles, so tiles there are taken up to two levels (at least
 *  up to 4, never above 6) more detailed. */
export function globeTileZoomFor(z: number, mapZoom: number, latitude: number): number {
  if (mapZoom >= overviewUntil) return z;
  const phi = (latitude * Math.PI) / 180;
  return Math.min(z - Math.log2(Math.cos(phi)) + 0.000001, Math.max(z + 2, 4), 6);
}

interface CoveringProvider {
  allowVariableZoom(transform: unknown, options: { calculateTileZoom?: TileZoomFunction }): boolean;
}

const patched = new WeakSet<object>();

// The map library mixes tile zooms across the view only for some
// projections and pitches; a source with the globe rule may always do so.
function allowVariableZoomFor(provider: CoveringProvider | undefined): void {
  const proto = provider ? Object.getPrototypeOf(provider) : null;
  if (!proto || patched.has(proto) || typeof proto.allowVariableZoom !== 'function') return;
  const original = proto.allowVariableZoom as CoveringProvider['allowVariableZoom'];
  proto.allowVariableZoom = function (this: CoveringProvider, transform: unknown, options: { calculateTileZoom?: TileZoomFunction }) {
    return options?.calculateTileZoom?.globeRule === true || original.call(this, transform, options);
  };
  patched.add(proto);
}

interface TransformWithProviders {
  getCoveringTilesDetailsProvider?: () => CoveringProvider;
  _verticalPerspectiveTransform?: TransformWithProviders;
  _mercatorTransform?: TransformWithProviders;
}

/** Installs the globe tile-zoom rule on every source of the map's style,
 *  now and at every later "style.load". Answers the function that stops it. */
export function globeTileZoom(map: maplibregl.Map): () => void {
  const rule: TileZoomFunction = Object.assign((z: number) => globeTileZoomFor(z, map.getZoom(), map.getCenter().lat), {
    globeRule: true as const,
  });
  const apply = () => {
    const transform = (map as unknown as { transform?: TransformWithProviders }).transform;
    for (const t of [transform, transform?._verticalPerspectiveTransform, transform?._mercatorTransform]) {
      allowVariableZoomFor(t?.getCoveringTilesDetailsProvider?.());
    }
    const style = map.getStyle();
    for (const id of Object.keys(style?.sources ?? {})) {
      const source = map.getSource(id) as unknown as { calculateTileZoom?: TileZoomFunction } | undefined;
      if (source) source.calculateTileZoom = rule;
    }
  };
  map.on('style.load', apply);
  if (map.isStyleLoaded()) apply();
  return () => map.off('style.load', apply);
}
