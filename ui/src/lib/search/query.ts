// What the search box's text says before anything is sent: two numbers that
// are a point, or a mistake in one, and the longest text worth sending. The
// same reading as the backend's, so a refusal shows at once, without waiting
// for the pause or a round trip.
import { errorReport } from '../bridge/bridge';
import type { Coordinate, ErrorReport } from '../bridge/types';
import { plainDecimal } from '../format/number';

/** The longest query sent, in characters (code points). */
export const maxQuery = 512;

const decimal = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const word = /^([+-]?)(inf|infinity|nan)$/i;

function readNumber(piece: string): number | null {
  const named = word.exec(piece);
  if (named) return named[2].toLowerCase() === 'nan' ? NaN : named[1] === '-' ? -Infinity : Infinity;
  return decimal.test(piece) ? Number(piece) : null;
}

/** Two numbers (commas count as blanks), the latitude first; null when the
 *  text is anything else. The numbers may be no point at all. */
export function readNumbers(text: string): { latitude: number; longitude: number } | null {
  const pieces = text.replace(/,/g, ' ').trim().split(/\s+/).filter((p) => p !== '');
  if (pieces.length !== 2) return null;
  const [latitude, longitude] = pieces.map(readNumber);
  if (latitude === null || longitude === null) return null;
  return { latitude, longitude };
}

/** Why two numbers make no point, in the coordinate's own words: the first
 *  failed check of finite, latitude range, longitude range. Null for a point. */
export function coordinateProblem({ latitude, longitude }: { latitude: number; longitude: number }): string | null {
  if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) return 'Latitude and longitude must be finite numbers.';
  if (latitude < -90 || latitude > 90) return `Latitude ${plainDecimal(latitude)} is out of range: it must be between -90 and 90.`;
  if (longitude < -180 || longitude > 180) return `Longitude ${plainDecimal(longitude)} is out of range: it must be between -180 and 180.`;
  return null;
}

/** The point a text names, or null. */
export function typedPoint(text: string): Coordinate | null {
  const numbers = readNumbers(text);
  return numbers && coordinateProblem(numbers) === null ? numbers : null;
}

/** The refusal of two numbers that are no point ("91, 200", "nan, 1"), as
 *  the backend words it; null for every other text. */
export function coordinateRefusal(text: string): ErrorReport | null {
  const numbers = readNumbers(text);
  const problem = numbers && coordinateProblem(numbers);
  return problem ? errorReport('invalid_coordinate', problem, 'Pick a point on the map.') : null;
}

/** The text cut to its first `maxQuery` characters; a character is never
 *  split in half. */
export function capQuery(text: string): string {
  let count = 0;
  let end = 0;
  for (const ch of text) {
    if (count === maxQuery) return text.slice(0, end);
    count += 1;
    end += ch.length;
  }
  return text;
}
