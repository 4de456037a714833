// The route editor, the search box's state, the stage reel and the tour,
// with the shell faked and time under the test's control.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Coordinate, PlaceDto } from '../../src/lib/bridge/types';
import { freshModules, installFakeShell, settle, type FakeShell } from './fakeShell';

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  delete (window as unknown as { __TOVRELANDA__?: unknown }).__TOVRELANDA__;
});

const at = (latitude: number, longitude: number): Coordinate => ({ latitude, longitude });
const plans = () => shell.calls.filter((c) => c.command === 'plan_route');

describe('route editor', () => {
  async function editor() {
    const mod = await freshModules(() => import('../../src/lib/stores/route.svelte'));
    return new mod.RouteEditor({ mode: 'driving', speedMps: 13.4, completion: 'stay_at_end', realism: () => true });
  }

  test('changes within the pause plan once; one point plans nothing; a loop of three sends four', async () => {
    vi.useFakeTimers();
    const route = await editor();
    route.add(at(1, 1), 25);
    expect(route.routing).toBe(false);
    route.add(at(1, 2), 25);
    route.add(at(2, 2), 25);
    expect(route.routing).toBe(true);
    await vi.advanceTimersByTimeAsync(79);
    expect(plans()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(plans()).toHaveLength(1);
    route.close();
    await vi.advanceTimersByTimeAsync(80);
    const waypoints = plans()[1].args.waypoints as Coordinate[];
    expect(waypoints).toHaveLength(4);
    expect(waypoints[3]).toEqual(waypoints[0]);
    // Adding a point opens the loop again.
    route.add(at(3, 3), 25);
    expect(route.closed).toBe(false);
  });

  test('an answer that arrives after a change is dropped, also during the next pause', async () => {
    vi.useFakeTimers();
    let release: (v: unknown) => void = () => {};
    shell.answers.set('plan_route', () => new Promise((r) => (release = r)));
    const route = await editor();
    route.add(at(1, 1), 25);
    route.add(at(1, 2), 25);
    await vi.advanceTimersByTimeAsync(80);
    expect(plans()).toHaveLength(1);
    route.removeAt(1);
    route.add(at(1, 3), 25);
    // The old answer lands while the new request waits for its pause.
    release({ points: [at(1, 1), at(9, 9), at(1, 2)], legs: [], length_m: 5, pack: 'Old', attribution: null, damaged_packs: [] });
    await vi.advanceTimersByTimeAsync(1);
    expect(route.routed).toBeNull();
    expect(route.routing).toBe(true);
    expect(route.plan().points).toEqual([at(1, 1), at(1, 3)]);
  });

  test('a snap lands only on the same point at the same index', async () => {
    vi.useFakeTimers();
    const snaps: ((v: unknown) => void)[] = [];
    shell.answers.set('snap_waypoint', () => new Promise((r) => snaps.push(r)));
    const route = await editor();
    route.add(at(1, 1), 20);
    route.add(at(1, 2), 20);
    route.removeAt(0);
    snaps[0]({ coordinate: at(1.5, 1.5), offset_m: 3 });
    snaps[1]({ coordinate: at(1.6, 1.6), offset_m: 3 });
    await vi.advanceTimersByTimeAsync(1);
    expect(route.points).toEqual([at(1, 2)]);
    route.add(at(2, 2), 20);
    snaps[2]({ coordinate: at(2.1, 2.1), offset_m: 4 });
    await vi.advanceTimersByTimeAsync(1);
    expect(route.points).toEqual([at(1, 2), at(2.1, 2.1)]);
    expect(shell.calls.find((c) => c.command === 'snap_waypoint')?.args).toEqual({ coordinate: at(1, 1), mode: 'driving', within: 20 });
  });

  test('a failed plan leaves the straight path; a new mode replans', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.answers.set('plan_route', () => Promise.reject({ kind: 'pack_corrupt', message: 'm', hint: 'h', transient: false }));
    const route = await editor();
    route.add(at(0, 0), 25);
    route.add(at(0, 1), 25);
    await vi.advanceTimersByTimeAsync(80);
    expect(route.routed).toBeNull();
    expect(route.routing).toBe(false);
    expect(route.lengthM).toBeCloseTo(111_195, -2);
    expect(warn).toHaveBeenCalledWith('plan_route failed', expect.anything());
    route.mode = 'cycling';
    expect(route.routing).toBe(true);
    await vi.advanceTimersByTimeAsync(80);
    expect(plans().at(-1)?.args.mode).toBe('cycling');
  });
});

describe('search state', () => {
  const place = (label: string, lat = 1, distance: number | null = 12): PlaceDto => ({
    label,
    detail: 'Somewhere',
    coordinate: at(lat, 1),
    kind: 'address',
    distance_metres: distance,
  });

  async function search(context = { bias: at(48.1234, 11.5678), bounds: null, zoom: 12.4 }) {
    const mod = await freshModules(() => import('../../src/lib/search/search.svelte'));
    const found: PlaceDto[] = [];
    return { mod, found, state: new mod.SearchState(() => context, (p) => found.push(p)) };
  }

  test('cache keys: case and small moves share one; two decimals and a whole zoom part them', async () => {
    const { mod } = await search();
    const key = (q: string, lat: number, lon: number, zoom: number | null) => mod.cacheKey(mod.normalise(q), { bias: at(lat, lon), bounds: null, zoom });
    expect(key(' Cafe ', 48.1234, 11.5678, 12.4)).toBe(key('cafe', 48.1249, 11.5651, 11.6));
    expect(key('cafe', 48.1234, 11.5678, 12.4)).toBe('cafe|48.12,11.57,12');
    expect(key('cafe', 48.1234, 11.5678, null)).toBe('cafe|48.12,11.57,12');
    expect(key('cafe', 48.1251, 11.5678, 12)).not.toBe(key('cafe', 48.1234, 11.5678, 12));
    expect(mod.cacheKey('cafe', mod.noContext)).toBe('cafe|world');
  });

  test('one character asks nothing; typing on postpones; the cache answers at once; the 31st key evicts the first', async () => {
    vi.useFakeTimers();
    shell.answers.set('places_search', (args) => [place(String(args.query))]);
    const { state } = await search();
    state.input('c');
    await vi.advanceTimersByTimeAsync(500);
    expect(shell.calls.filter((c) => c.command === 'places_search')).toHaveLength(0);
    state.input('ca');
    await vi.advanceTimersByTimeAsync(100);
    state.input('caf');
    await vi.advanceTimersByTimeAsync(119);
    expect(shell.calls.filter((c) => c.command === 'places_search')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.calls.filter((c) => c.command === 'places_search').map((c) => c.args.query)).toEqual(['caf']);
    state.input('CAF');
    expect(state.results[0].label).toBe('caf');
    expect(state.loading).toBe(false);
    for (let i = 0; i < 30; i += 1) {
      state.input(`q${i}`);
      await vi.advanceTimersByTimeAsync(120);
    }
    const asked = () => shell.calls.filter((c) => c.command === 'places_search').length;
    const before = asked();
    state.input('q29');
    expect(asked()).toBe(before);
    state.input('caf');
    await vi.advanceTimersByTimeAsync(120);
    expect(asked()).toBe(before + 1);
  });

  test('Enter chooses the first result of the shown text, else searches again past the cache', async () => {
    vi.useFakeTimers();
    shell.answers.set('places_search', (args) => [place(`${args.query} one`), place(`${args.query} two`, 2)]);
    const { state, found } = await search();
    state.focus();
    state.input('park');
    await vi.advanceTimersByTimeAsync(120);
    state.input('parks');
    state.submit();
    await vi.advanceTimersByTimeAsync(1);
    expect(found).toHaveLength(0);
    expect(shell.calls.filter((c) => c.command === 'places_search').map((c) => c.args.query)).toEqual(['park', 'parks']);
    state.key('ArrowUp');
    expect(state.active).toBe(1);
    state.key('ArrowDown');
    expect(state.active).toBe(0);
    state.submit();
    expect(found.map((p) => p.label)).toEqual(['parks one']);
    expect(state.open).toBe(false);
    expect(state.recent[0]).toMatchObject({ label: 'parks one', distance_metres: null });
  });

  // "caf" is asked, then "cafe"; their answers land in the row's order. Only
  // the newest request's answer shows, and only it ends the loading state;
  // a dropped answer is not cached either.
  type Step = 'new answer' | 'old answer' | 'old empty answer' | 'old failure' | 'choice';
  const staleRows: { name: string; steps: Step[]; results: string[]; loading: boolean; query: string }[] = [
    { name: 'an older answer after the newer one', steps: ['new answer', 'old answer'], results: ['Cafe Central'], loading: false, query: 'cafe' },
    { name: 'an older empty answer after the newer one', steps: ['new answer', 'old empty answer'], results: ['Cafe Central'], loading: false, query: 'cafe' },
    { name: 'an older failure after the newer answer', steps: ['new answer', 'old failure'], results: ['Cafe Central'], loading: false, query: 'cafe' },
    { name: 'an older answer while the newer one is out', steps: ['old answer'], results: [], loading: true, query: 'cafe' },
    { name: 'an older failure while the newer one is out', steps: ['old failure'], results: [], loading: true, query: 'cafe' },
    { name: 'an older answer after a choice', steps: ['choice', 'old answer'], results: [], loading: false, query: 'Chosen' },
  ];
  test.each(staleRows)('stale answers are dropped: $name', async (row) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
    shell.answers.set('places_search', (args) => new Promise((resolve, reject) => pending.set(String(args.query), { resolve, reject })));
    const asked = () => shell.calls.filter((c) => c.command === 'places_search').map((c) => c.args.query);
    const { state } = await search();
    state.focus();
    state.input('caf');
    await vi.advanceTimersByTimeAsync(120);
    state.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    expect(asked()).toEqual(['caf', 'cafe']);
    const failure = { kind: 'geocoder_unavailable', message: 'Address search is unavailable right now.', hint: 'Check your internet connection and try again.', transient: true };
    for (const step of row.steps) {
      if (step === 'new answer') pending.get('cafe')!.resolve([place('Cafe Central')]);
      if (step === 'old answer') pending.get('caf')!.resolve([place('Caf Old')]);
      if (step === 'old empty answer') pending.get('caf')!.resolve([]);
      if (step === 'old failure') pending.get('caf')!.reject(failure);
      if (step === 'choice') state.choose(place('Chosen'));
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(state.results.map((p) => p.label)).toEqual(row.results);
    expect(state.loading).toBe(row.loading);
    expect(state.noMatch).toBe(false);
    expect(state.error).toBeNull();
    expect(state.query).toBe(row.query);
    // The dropped answer was not kept for "caf" at this map position.
    state.input('caf');
    await vi.advanceTimersByTimeAsync(120);
    expect(asked()).toEqual(['caf', 'cafe', 'caf']);
  });

  test('recent places: a repeat moves to the front, a seventh drops the oldest, a bad record reads as none', async () => {
    const { mod, state } = await search();
    for (const label of ['a', 'b', 'c', 'd', 'e', 'f', 'b', 'g']) state.choose(place(label));
    expect(state.recent.map((p) => p.label)).toEqual(['g', 'b', 'f', 'e', 'd', 'c']);
    expect(JSON.parse(localStorage.getItem(mod.recentKey)!).map((p: PlaceDto) => p.label)).toEqual(['g', 'b', 'f', 'e', 'd', 'c']);
    localStorage.setItem(mod.recentKey, '{"not": "a list"}');
    expect((await search()).state.recent).toEqual([]);
    localStorage.setItem(mod.recentKey, 'not json');
    expect((await search()).state.recent).toEqual([]);
  });

  test('after Escape the panel stays shut while typing goes on, until the field is focused anew', async () => {
    vi.useFakeTimers();
    shell.answers.set('places_search', () => [place('x')]);
    const { state } = await search();
    state.focus();
    state.input('xy');
    await vi.advanceTimersByTimeAsync(120);
    expect(state.visible).toBe(true);
    state.key('Escape');
    state.input('xyz');
    await vi.advanceTimersByTimeAsync(120);
    expect(state.results).toHaveLength(1);
    expect(state.visible).toBe(false);
    state.blur();
    await vi.advanceTimersByTimeAsync(120);
    state.focus();
    expect(state.visible).toBe(true);
  });

  test('two numbers that are no point are refused at once, without a request; a point still asks', async () => {
    vi.useFakeTimers();
    shell.answers.set('places_search', (args) => [place(String(args.query))]);
    const { state } = await search();
    state.focus();
    for (const [text, message] of [
      ['91, 200', 'Latitude 91 is out of range: it must be between -90 and 90.'],
      ['nan, 1', 'Latitude and longitude must be finite numbers.'],
    ]) {
      state.input(text);
      // No pause: the refusal is there before any timer ran.
      expect(state.error).toEqual({ kind: 'invalid_coordinate', message, hint: 'Pick a point on the map.', transient: false });
      expect(state.loading).toBe(false);
      expect(state.visible).toBe(true);
    }
    state.submit();
    await vi.advanceTimersByTimeAsync(500);
    expect(shell.calls.filter((c) => c.command === 'places_search')).toHaveLength(0);
    state.input('-90, 180');
    expect(state.error).toBeNull();
    await vi.advanceTimersByTimeAsync(120);
    expect(shell.calls.filter((c) => c.command === 'places_search').map((c) => c.args.query)).toEqual(['-90, 180']);
  });

  test('a query longer than 512 characters is cut to them before it is sent', async () => {
    vi.useFakeTimers();
    shell.answers.set('places_search', () => []);
    const { state } = await search();
    // Characters, not UTF-16 units: each of these takes two.
    state.input(`  ${'𝔸'.repeat(600)} `);
    await vi.advanceTimersByTimeAsync(120);
    state.input('b'.repeat(512));
    await vi.advanceTimersByTimeAsync(120);
    const sent = shell.calls.filter((c) => c.command === 'places_search').map((c) => String(c.args.query));
    expect(sent).toEqual(['𝔸'.repeat(512), 'b'.repeat(512)]);
  });
});

describe('search query', () => {
  test.each([
    ['48.8584, 2.2945', { latitude: 48.8584, longitude: 2.2945 }, null],
    ['-90 180', { latitude: -90, longitude: 180 }, null],
    ['91, 200', { latitude: 91, longitude: 200 }, 'Latitude 91 is out of range: it must be between -90 and 90.'],
    ['45,200', { latitude: 45, longitude: 200 }, 'Longitude 200 is out of range: it must be between -180 and 180.'],
    ['1e1 -180.5', { latitude: 10, longitude: -180.5 }, 'Longitude -180.5 is out of range: it must be between -180 and 180.'],
    ['1e22 0', { latitude: 1e22, longitude: 0 }, 'Latitude 10000000000000000000000 is out of range: it must be between -90 and 90.'],
    ['nan, 1', { latitude: NaN, longitude: 1 }, 'Latitude and longitude must be finite numbers.'],
    ['-Infinity 0', { latitude: -Infinity, longitude: 0 }, 'Latitude and longitude must be finite numbers.'],
    ['1e400 0', { latitude: Infinity, longitude: 0 }, 'Latitude and longitude must be finite numbers.'],
    ['nan bread', null, null],
    ['48,8584 2,2945', null, null],
    ['0x10 2', null, null],
    ['1 2 3', null, null],
  ] as const)('%s', async (text, numbers, problem) => {
    const q = await import('../../src/lib/search/query');
    expect(q.readNumbers(text)).toEqual(numbers);
    const refusal = q.coordinateRefusal(text);
    expect(refusal?.message ?? null).toBe(problem);
    expect(q.typedPoint(text)).toEqual(numbers && problem === null ? numbers : null);
  });

  test('plain decimals: shortest, never an exponent', async () => {
    const { plainDecimal } = await import('../../src/lib/format/number');
    expect([91, -180.5, 1e21, 1.5e-7, -0.000001, 123.456e5, 0].map(plainDecimal)).toEqual([
      '91',
      '-180.5',
      '1000000000000000000000',
      '0.00000015',
      '-0.000001',
      '12345600',
      '0',
    ]);
  });

  test('the cut counts characters and never splits one', async () => {
    const { capQuery } = await import('../../src/lib/search/query');
    expect(capQuery('a'.repeat(513))).toBe('a'.repeat(512));
    expect(capQuery('a'.repeat(511) + '😀😀')).toBe('a'.repeat(511) + '😀');
    expect(capQuery('short')).toBe('short');
  });
});

describe('stage reel', () => {
  async function reel(reduced = false) {
    const mod = await freshModules(() => import('../../src/lib/onboarding/reel.svelte'));
    return new mod.StageReel(reduced);
  }

  test('a link ready at once still shows each stage: settled after 13,920 ms, 12,500 with reduced motion', async () => {
    for (const [reduced, total] of [
      [false, 13_920],
      [true, 12_500],
    ] as const) {
      vi.useFakeTimers();
      const r = await reel(reduced);
      r.start();
      r.observe({ link: 'ready' });
      await vi.advanceTimersByTimeAsync(total - 1);
      expect(r.settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(r.settled).toBe(true);
      vi.useRealTimers();
    }
  });

  test('a failure 100 ms in shows at 2,920 ms on the first stage', async () => {
    vi.useFakeTimers();
    const r = await reel();
    r.start();
    await vi.advanceTimersByTimeAsync(100);
    r.fail();
    await vi.advanceTimersByTimeAsync(2819);
    expect(r.failed).toBe(-1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.failed).toBe(0);
  });

  // The stage marked failed is the one the failure came from, not the one
  // that happened to be on display: the stages before it are shown passing,
  // each for its time, and the failing one for its own before its cross.
  test.each([
    // what the link reached, the failure's stage, when it fails, the stage marked, when it shows (ms)
    ['a download failure while "Developer Mode" is on display', 'disk_image', 'disk_image', 100, 1, 420 + 2500 + 200 + 2500],
    ['a tunnel failure while "Developer disk image" is on display', 'tunnel', null, 420 + 2500 + 200 + 100, 2, 420 + 3 * 2500 + 2 * 200],
    ['a disk-image failure once "Software tunnel" is on display', 'tunnel', 'disk_image', 420 + 2 * 2500 + 2 * 200 + 100, 1, 420 + 2 * 2500 + 2 * 200 + 2500],
  ] as const)('%s marks its own stage', async (_name, reached, stage, failAt, marked, shownAt) => {
    vi.useFakeTimers();
    const r = await reel();
    r.start();
    r.observe({ link: 'connecting', stage: reached });
    await vi.advanceTimersByTimeAsync(failAt);
    r.fail(stage);
    await vi.advanceTimersByTimeAsync(shownAt - failAt - 1);
    expect(r.failed).toBe(-1);
    await vi.advanceTimersByTimeAsync(1);
    expect([r.failed, r.index, r.done, r.settled]).toEqual([marked, marked, false, false]);
    // Nothing moves after that.
    await vi.advanceTimersByTimeAsync(20_000);
    expect([r.failed, r.index, r.settled]).toEqual([marked, marked, false]);
    vi.useRealTimers();
  });

  test('a failure names its stage by its kind', async () => {
    const mod = await freshModules(() => import('../../src/lib/onboarding/reel.svelte'));
    expect(
      ['devmode_pending', 'ddi_download_failed', 'ddi_mount_failed', 'tunnel_failed', 'device_locked', 'session_open_failed'].map(
        mod.stageOfFailure,
      ),
    ).toEqual(['developer_mode', 'disk_image', 'disk_image', 'tunnel', null, null]);
  });

  test('a retrying link neither advances nor fails the reel', async () => {
    vi.useFakeTimers();
    const r = await reel();
    r.start();
    r.observe({ link: 'retrying', attempt: 1, of: 3, reason: { kind: 'tunnel_failed', message: '', hint: '', transient: true } });
    await vi.advanceTimersByTimeAsync(10_000);
    expect([r.index, r.done, r.failed, r.settled]).toEqual([0, false, -1, false]);
  });
});

describe('tour', () => {
  // A storage of the test's own, apart from the page's.
  function memoryStorage(initial?: string): Storage {
    const items = new Map<string, string>();
    if (initial !== undefined) items.set('tovrelanda.tour', initial);
    return {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
      removeItem: (k: string) => void items.delete(k),
      clear: () => items.clear(),
      key: () => null,
      get length() {
        return items.size;
      },
    };
  }

  async function tour(search = '', stored?: string) {
    const storage = memoryStorage(stored);
    const mod = await freshModules(() => import('../../src/lib/stores/tour.svelte'));
    return { mod, storage, t: new mod.TourStore(storage, search) };
  }

  test.each([
    ['nothing stored', undefined, false],
    ['a completed record', '{"v":1,"complete":true}', true],
    ['another version', '{"v":2,"complete":true}', false],
    ['unparsable text', '{', false],
  ])('%s gives complete %s', async (_name, stored, complete) => {
    expect((await tour('', stored)).t.complete).toBe(complete);
  });

  test('counts from its origin; done moves only the current step; the last one finishes; the record is written', async () => {
    const { t, storage } = await tour();
    const stop = t.persist();
    expect([t.number, t.total]).toEqual([1, 7]);
    t.openAt('drop');
    expect([t.number, t.total]).toEqual([1, 6]);
    t.done('routes');
    expect(t.step).toBe('drop');
    t.done('drop');
    expect([t.step, t.number]).toEqual(['callout', 2]);
    t.go('settings');
    expect(t.last).toBe(true);
    t.done('settings');
    // The module was loaded afresh, with a Svelte of its own: its effects
    // run when the microtasks do.
    await settle();
    expect(t.complete).toBe(true);
    expect(JSON.parse(storage.getItem('tovrelanda.tour')!)).toEqual({ v: 1, complete: true });
    stop();
  });

  test('the page address forces it on at a named step', async () => {
    const { t } = await tour('?tour=start', '{"v":1,"complete":true}');
    expect([t.complete, t.step]).toEqual([false, 'start']);
    expect((await tour('?tour=nonsense', '{"v":1,"complete":true}')).t.step).toBe('connect');
  });
});
