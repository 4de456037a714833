// The base map style: the embedded simplified world under everything, so the
// map shows land, water, borders and place names with no archive and no
// network.
import type { StyleSpecification } from 'maplibre-gl';

export const worldSource = {
  type: 'geojson' as const,
  data: '/world.geojson',
  maxzoom: 7,
  buffer: 16,
  tolerance: 1.5,
};

export function baseStyle(glyphs: string | null): StyleSpecification {
  return {
    version: 8,
    glyphs: glyphs ?? '/glyphs/{fontstack}/{range}.pbf',
    sources: { world: worldSource },
    layers: [
      { id: 'background', type: 'background', paint: { 'background-color': '#0b0d10' } },
      { id: 'world-land', type: 'fill', source: 'world', filter: ['==', ['get', 'kind'], 'land'], paint: { 'fill-color': '#1a1c1f' } },
      { id: 'world-lake', type: 'fill', source: 'world', filter: ['==', ['get', 'kind'], 'lake'], paint: { 'fill-color': '#0b0d10' } },
      {
        id: 'world-state',
        type: 'line',
        source: 'world',
        minzoom: 3,
        filter: ['==', ['get', 'kind'], 'state'],
        paint: { 'line-color': 'rgba(255,255,255,0.07)', 'line-width': 0.6, 'line-dasharray': [3, 2] },
      },
      {
        id: 'world-boundary',
        type: 'line',
        source: 'world',
        filter: ['==', ['get', 'kind'], 'boundary'],
        paint: { 'line-color': 'rgba(255,255,255,0.16)', 'line-width': 0.8 },
      },
      {
        id: 'world-place',
        type: 'symbol',
        source: 'world',
        filter: ['all', ['==', ['get', 'kind'], 'place'], ['<=', ['get', 'rank'], ['-', ['zoom'], 1]]],
        layout: {
          'text-field': ['get', 'name'],
          'text-font': ['case', ['==', ['get', 'rank'], 0], ['literal', ['Noto Sans Medium']], ['literal', ['Noto Sans Regular']]],
          'text-size': ['interpolate', ['linear'], ['get', 'rank'], 0, 13, 4, 10.5],
          'text-max-width': 8,
        },
        paint: { 'text-color': 'rgba(255,255,255,0.62)', 'text-halo-color': 'rgba(0,0,0,0.7)', 'text-halo-width': 1.2 },
      },
    ],
  };
}
