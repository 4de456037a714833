// The unit formatters every screen shares. Each takes its unit choice
// explicitly; the `format*` wrappers in the settings store read the user's.
import { fixed } from './number';

export type DistanceUnit = 'metric' | 'imperial';
export type SpeedUnit = 'kmh' | 'mph' | 'mps';
export type CoordinateNotation = 'decimal' | 'dms';

function dms(value: number, positive: string, negative: string, degreeDigits: number): string {
  const letter = value < 0 ? negative : positive;
  const a = Math.abs(value);
  let degrees = Math.floor(a);
  let minutes = Math.floor((a - degrees) * 60);
  let seconds = (a - degrees - minutes / 60) * 3600;
  let secondsText = fixed(seconds, 1);
  // Rounding can reach a full minute (10.999999° is 11°00'00.0"), which
  // carries into the minutes and then the degrees.
  if (Number(secondsText) >= 60) {
    seconds = 0;
    secondsText = '0.0';
    minutes += 1;
    if (minutes >= 60) {
      minutes = 0;
      degrees += 1;
    }
  }
  return `${String(degrees).padStart(degreeDigits, '0')}°${String(minutes).padStart(2, '0')}'${secondsText.padStart(4, '0')}"${letter}`;
}

export function coordinateText(latitude: number, longitude: number, notation: CoordinateNotation): string {
  if (notation === 'dms') return `${dms(latitude, 'N', 'S', 2)}, ${dms(longitude, 'E', 'W', 3)}`;
  return `${fixed(latitude, 5)}, ${fixed(longitude, 5)}`;
}

export function speedText(metresPerSecond: number, unit: SpeedUnit): string {
  if (unit === 'mph') return `${fixed(metresPerSecond * 2.23694, 1)} mph`;
  if (unit === 'mps') return `${fixed(metresPerSecond, 1)} m/s`;
  return `${fixed(metresPerSecond * 3.6, 1)} km/h`;
}

export function distanceText(metres: number, unit: DistanceUnit): string {
  if (unit === 'imperial') {
    const feet = metres * 3.28084;
    if (feet < 1000) return `${fixed(feet, 0)} ft`;
    return `${fixed(metres / 1609.344, 2)} mi`;
  }
  if (metres < 1000) return `${fixed(metres, 0)} m`;
  return `${fixed(metres / 1000, 2)} km`;
}

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function formatByteSize(bytes: number): string {
  if (bytes < 1000) return `${fixed(Math.max(0, bytes), 0)} B`;
  if (bytes < 1_000_000) return `${fixed(bytes / 1000, 0)} KB`;
  return `${fixed(bytes / 1_000_000, 1)} MB`;
}

export function formatPercent(fraction: number): string {
  const clamped = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  return `${fixed(clamped * 100, 0)}%`;
}
