import { flushSync } from 'svelte';
import { describe, expect, test, vi } from 'vitest';
import { localeUnits, SettingsStore, settingsKey } from '../../src/lib/stores/settings.svelte';

function storage(initial: string | null): Storage {
  const data = new Map<string, string>();
  if (initial !== null) data.set(settingsKey, initial);
  return {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
    clear: () => data.clear(),
    key: () => null,
    get length() {
      return data.size;
    },
  };
}

describe('locale units', () => {
  test.each([
    ['en', 'imperial'],
    ['en-US', 'imperial'],
    ['en-GB', 'metric'],
    ['my', 'imperial'],
    ['en-LR', 'imperial'],
    ['de', 'metric'],
    ['not a tag!', 'metric'],
  ])('%s gives %s', (tag, distance) => {
    expect(localeUnits(tag).distance).toBe(distance);
    expect(localeUnits(tag).speed).toBe(distance === 'imperial' ? 'mph' : 'kmh');
  });
});

describe('loading', () => {
  test('bad values fall back one by one', () => {
    const store = new SettingsStore(
      storage(JSON.stringify({ distance: 'nautical', jitter: 'yes', speeds: { walking: 100, cycling: 'fast' }, coordinates: 'dms' })),
      'en-GB',
      () => {},
    );
    expect(store.distance).toBe('metric');
    expect(store.jitter).toBe(true);
    expect(store.speeds).toEqual({ walking: 55, cycling: 4.7, driving: 13.4 });
    expect(store.coordinates).toBe('dms');
    expect(store.profile).toBe('driving');
    expect(store.completion).toBe('stay_at_end');
    expect(store.deviceMode).toBe('one');
  });

  test.each([
    ['not JSON', '{nope'],
    ['JSON null', 'null'],
    ['an array', '[1,2]'],
    ['empty', ''],
  ])('%s keeps every default', (_name, text) => {
    const store = new SettingsStore(storage(text), 'en', () => {});
    expect(store.snapshot()).toEqual({
      distance: 'imperial',
      speed: 'mph',
      coordinates: 'decimal',
      profile: 'driving',
      speeds: { walking: 1.4, cycling: 4.7, driving: 13.4 },
      jitter: true,
      completion: 'stay_at_end',
      deviceMode: 'one',
    });
  });

  test('unreadable storage keeps every default', () => {
    const broken = storage(null);
    broken.getItem = () => {
      throw new Error('denied');
    };
    expect(new SettingsStore(broken, 'en-GB', () => {}).distance).toBe('metric');
  });
});

test('the profile speed edits only the current profile, clamped', () => {
  const store = new SettingsStore(storage(null), 'en-GB', () => {});
  store.profile = 'cycling';
  store.profileSpeed = 80;
  expect(store.speeds).toEqual({ walking: 1.4, cycling: 55, driving: 13.4 });
  store.profileSpeed = 0.01;
  expect(store.speeds.cycling).toBe(0.3);
});

test('saving writes at once and after every change; a failing save warns once', () => {
  const s = storage(null);
  const warn = vi.fn();
  const store = new SettingsStore(s, 'en-GB', warn);
  const stop = store.persist();
  flushSync();
  expect(JSON.parse(s.getItem(settingsKey)!)).toEqual(store.snapshot());
  store.speeds.walking = 2;
  flushSync();
  expect(JSON.parse(s.getItem(settingsKey)!).speeds.walking).toBe(2);
  s.setItem = () => {
    throw new Error('quota');
  };
  store.jitter = false;
  flushSync();
  store.jitter = true;
  flushSync();
  expect(warn).toHaveBeenCalledTimes(1);
  expect(store.jitter).toBe(true);
  stop();
});
