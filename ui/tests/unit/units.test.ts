import { describe, expect, test } from 'vitest';
import { fixed } from '../../src/lib/format/number';
import { coordinateText, distanceText, formatByteSize, formatDuration, formatPercent, speedText } from '../../src/lib/format/units';

describe('fixed', () => {
  test.each([
    [1.005, 2, '1.01'],
    [2.5, 0, '3'],
    [-2.5, 0, '-3'],
    [0.125, 2, '0.13'],
    [9.995, 2, '10.00'],
    [48.24000000000001, 1, '48.2'],
    [-0.0000001, 5, '0.00000'],
    [1e-7, 2, '0.00'],
    [123, 2, '123.00'],
  ])('%s with %s digits is %s', (value, digits, text) => {
    expect(fixed(value, digits)).toBe(text);
  });
});

describe('coordinates', () => {
  test.each([
    [38.81144, -89.95316, 'decimal', '38.81144, -89.95316'],
    [38.81144, -89.95316, 'dms', `38°48'41.2"N, 089°57'11.4"W`],
    [10.999999, 0, 'dms', `11°00'00.0"N, 000°00'00.0"E`],
    [-0.5, 179.99999, 'dms', `00°30'00.0"S, 180°00'00.0"E`],
    [0, 0, 'decimal', '0.00000, 0.00000'],
  ] as const)('%s, %s as %s', (lat, lon, notation, text) => {
    expect(coordinateText(lat, lon, notation)).toBe(text);
  });
});

describe('speeds and distances', () => {
  test.each([
    [13.4, 'kmh', '48.2 km/h'],
    [13.4, 'mph', '30.0 mph'],
    [13.4, 'mps', '13.4 m/s'],
  ] as const)('%s m/s in %s', (v, unit, text) => expect(speedText(v, unit)).toBe(text));

  test.each([
    [4200, 'metric', '4.20 km'],
    [4200, 'imperial', '2.61 mi'],
    [999, 'metric', '999 m'],
    [1000, 'metric', '1.00 km'],
    [300, 'imperial', '984 ft'],
    // 1,000.7 ft is past the feet limit.
    [305, 'imperial', '0.19 mi'],
  ] as const)('%s m in %s', (v, unit, text) => expect(distanceText(v, unit)).toBe(text));
});

describe('durations, sizes, percentages', () => {
  test.each([
    [59.9, '0:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [-4, '0:00'],
    [600, '10:00'],
  ])('%s s reads %s', (v, text) => expect(formatDuration(v)).toBe(text));

  test.each([
    [999, '999 B'],
    [1500, '2 KB'],
    [1_250_000, '1.3 MB'],
    [-5, '0 B'],
  ])('%s bytes read %s', (v, text) => expect(formatByteSize(v)).toBe(text));

  test.each([
    [1.2, '100%'],
    [-0.1, '0%'],
    [0.375, '38%'],
  ])('%s reads %s', (v, text) => expect(formatPercent(v)).toBe(text));
});
