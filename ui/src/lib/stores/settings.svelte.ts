// The interface's own preferences, kept in the web view's local storage under
// one key. They never reach the backend.
import type { Completion, TravelMode } from '../bridge/types';
import {
  coordinateText,
  distanceText,
  speedText,
  type CoordinateNotation,
  type DistanceUnit,
  type SpeedUnit,
} from '../format/units';
import { appStore } from './app.svelte';
import { pageStorage } from './storage';

export const settingsKey = 'tovrelanda.settings';
export const minSpeed = 0.3;
export const maxSpeed = 55;

export type DeviceMode = 'one' | 'multiple';
export type Speeds = Record<TravelMode, number>;

export interface SettingsSnapshot {
  distance: DistanceUnit;
  speed: SpeedUnit;
  coordinates: CoordinateNotation;
  profile: TravelMode;
  speeds: Speeds;
  jitter: boolean;
  completion: Completion;
  deviceMode: DeviceMode;
}

const allowed = {
  distance: ['metric', 'imperial'],
  speed: ['kmh', 'mph', 'mps'],
  coordinates: ['decimal', 'dms'],
  profile: ['walking', 'cycling', 'driving'],
  completion: ['stay_at_end', 'reset_location', 'ping_pong', 'loop'],
  deviceMode: ['one', 'multiple'],
} as const;

const defaultSpeeds: Speeds = { walking: 1.4, cycling: 4.7, driving: 13.4 };

export const clampSpeed = (value: number) => Math.min(maxSpeed, Math.max(minSpeed, value));

/** Imperial units where the locale's region uses them: the United States,
 *  Liberia and Myanmar. A bare language is expanded to its likely region
 *  first, so "en" counts as "en-US". */
export function localeUnits(tag: string | undefined): { distance: DistanceUnit; speed: SpeedUnit } {
  try {
    const source = tag || new Intl.DateTimeFormat().resolvedOptions().locale;
    const region = new Intl.Locale(source).maximize().region;
    if (region === 'US' || region === 'LR' || region === 'MM') return { distance: 'imperial', speed: 'mph' };
  } catch {
    // An unreadable tag falls through to metric.
  }
  return { distance: 'metric', speed: 'kmh' };
}

function pick<K extends keyof typeof allowed>(stored: Record<string, unknown>, key: K, fallback: string): string {
  const value = stored[key];
  return typeof value === 'string' && (allowed[key] as readonly string[]).includes(value) ? value : fallback;
}

export class SettingsStore {
  distance = $state<DistanceUnit>('metric');
  speed = $state<SpeedUnit>('kmh');
  coordinates = $state<CoordinateNotation>('decimal');
  profile = $state<TravelMode>('driving');
  speeds = $state<Speeds>({ ...defaultSpeeds });
  jitter = $state(true);
  completion = $state<Completion>('stay_at_end');
  deviceMode = $state<DeviceMode>('one');

  #storage: Storage | null;
  #warned = false;
  #onSaveFailure: () => void;

  constructor(storage: Storage | null, languageTag: string | undefined, onSaveFailure: () => void) {
    this.#storage = storage;
    this.#onSaveFailure = onSaveFailure;
    const units = localeUnits(languageTag);
    this.distance = units.distance;
    this.speed = units.speed;
    this.#load(units);
  }

  get profileSpeed(): number {
    return this.speeds[this.profile];
  }

  set profileSpeed(value: number) {
    if (!Number.isFinite(value)) return;
    this.speeds[this.profile] = clampSpeed(value);
  }

  snapshot(): SettingsSnapshot {
    return {
      distance: this.distance,
      speed: this.speed,
      coordinates: this.coordinates,
      profile: this.profile,
      speeds: { ...this.speeds },
      jitter: this.jitter,
      completion: this.completion,
      deviceMode: this.deviceMode,
    };
  }

  /** Writes the record now and after every change, for the page's life.
   *  Returns the function that stops it (tests only). */
  persist(): () => void {
    return $effect.root(() => {
      $effect(() => {
        const text = JSON.stringify(this.snapshot());
        this.#save(text);
      });
    });
  }

  #save(text: string): void {
    try {
      if (!this.#storage) throw new Error('no local storage');
      this.#storage.setItem(settingsKey, text);
    } catch {
      // The settings still apply in memory; say so once per page load.
      if (!this.#warned) {
        this.#warned = true;
        this.#onSaveFailure();
      }
    }
  }

  #load(units: { distance: DistanceUnit; speed: SpeedUnit }): void {
    let text: string | null = null;
    try {
      text = this.#storage?.getItem(settingsKey) ?? null;
    } catch {
      return;
    }
    if (!text) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return;
    }
    const stored = (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? parsed : {}) as Record<string, unknown>;
    this.distance = pick(stored, 'distance', units.distance) as DistanceUnit;
    this.speed = pick(stored, 'speed', units.speed) as SpeedUnit;
    this.coordinates = pick(stored, 'coordinates', 'decimal') as CoordinateNotation;
    this.profile = pick(stored, 'profile', 'driving') as TravelMode;
    this.completion = pick(stored, 'completion', 'stay_at_end') as Completion;
    this.deviceMode = pick(stored, 'deviceMode', 'one') as DeviceMode;
    this.jitter = typeof stored.jitter === 'boolean' ? stored.jitter : true;
    const speeds = stored.speeds;
    if (typeof speeds === 'object' && speeds !== null && !Array.isArray(speeds)) {
      const next = { ...defaultSpeeds };
      for (const mode of allowed.profile) {
        const value = (speeds as Record<string, unknown>)[mode];
        if (typeof value === 'number' && Number.isFinite(value)) next[mode] = clampSpeed(value);
      }
      this.speeds = next;
    }
  }
}

export const settingsStore = new SettingsStore(pageStorage(), typeof navigator !== 'undefined' ? navigator.language : undefined, () =>
  appStore.notify('Settings could not be saved on this computer.', 'Changes will last until Tovrelanda closes.', 'warn'),
);
settingsStore.persist();

export const formatCoordinate = (latitude: number, longitude: number) => coordinateText(latitude, longitude, settingsStore.coordinates);
export const formatSpeed = (metresPerSecond: number) => speedText(metresPerSecond, settingsStore.speed);
export const formatDistance = (metres: number) => distanceText(metres, settingsStore.distance);
appStore.useDistanceFormat(formatDistance);
export { formatByteSize, formatDuration, formatPercent } from '../format/units';
