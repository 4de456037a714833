import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { DeviceDto, SessionEnvelope, SessionState } from '../../src/lib/bridge/types';
import { freshModules, installFakeShell, settle, type FakeShell } from './fakeShell';

let shell: FakeShell;
let mod: typeof import('../../src/lib/stores/app.svelte');
let store: InstanceType<typeof mod.AppStore>;

beforeEach(async () => {
  shell = installFakeShell();
  mod = await freshModules(() => import('../../src/lib/stores/app.svelte'));
  store = new mod.AppStore();
});

afterEach(() => {
  vi.useRealTimers();
  delete (window as unknown as { __TOVRELANDA__?: unknown }).__TOVRELANDA__;
});

const report = (kind: string, transient = false) => ({ kind, message: `${kind} message`, hint: `${kind} hint`, transient });
const ready = (udid: string, epoch: number): SessionEnvelope => ({
  attached: true,
  udid,
  epoch,
  state: { link: { link: 'ready' }, live: { source: 'idle' }, suspended: null },
});
const retrying = (udid: string, epoch: number): SessionEnvelope => ({
  attached: true,
  udid,
  epoch,
  state: { link: { link: 'retrying', attempt: 1, of: 3, reason: report('tunnel_failed', true) }, live: { source: 'idle' }, suspended: null },
});
const detached = (udid: string, epoch: number): SessionEnvelope => ({ attached: false, udid, epoch, state: null });
const phone = (udid: string): DeviceDto => ({ udid, name: udid, model: 'iPhone 15', ios: '17.5', transport: 'usb', supported: true, unavailable: null });

describe('envelope rule', () => {
  test('an older epoch is dropped; the same epoch replaces', () => {
    store.applyEnvelope(ready('a', 5));
    store.applyEnvelope(retrying('a', 4));
    expect(store.sessions.get('a')?.state?.link.link).toBe('ready');
    store.applyEnvelope(retrying('a', 5));
    expect(store.sessions.get('a')?.state?.link.link).toBe('retrying');
  });

  test('a detached envelope removes the session; a newer one comes back at the end', () => {
    store.applyEnvelope(ready('a', 1));
    store.applyEnvelope(ready('b', 2));
    store.applyEnvelope(detached('a', 1));
    expect([...store.sessions.keys()]).toEqual(['b']);
    store.applyEnvelope(ready('a', 1));
    expect([...store.sessions.keys()]).toEqual(['b', 'a']);
    store.applyEnvelope(ready('a', 3));
    store.applyEnvelope(ready('b', 2));
    expect([...store.sessions.keys()]).toEqual(['b', 'a']);
  });

  test('a snapshot replaces the sessions but keeps the epochs seen', () => {
    store.applyEnvelope(ready('a', 7));
    store.applySnapshot([ready('a', 6), ready('b', 1)]);
    expect([...store.sessions.keys()]).toEqual(['b']);
  });

  test('a ready envelope clears the recorded failure', () => {
    store.report(report('device_locked'), 'session_open');
    store.applyEnvelope(ready('a', 1));
    expect([store.lastError, store.failKey, store.failCount]).toEqual([null, null, 0]);
  });
});

describe('derived envelope', () => {
  test('with no sessions it is the empty envelope', () => {
    expect(store.envelope).toEqual(mod.emptyEnvelope);
    expect(store.link).toEqual({ link: 'closed' });
    expect(store.live).toEqual({ source: 'idle' });
  });

  test('a ready session wins over a selected one that is retrying', () => {
    store.applyEnvelope(retrying('a', 1));
    store.applyEnvelope(ready('b', 2));
    store.selected = 'a';
    expect(store.envelope.udid).toBe('b');
    expect(store.attention.udid).toBe('a');
    store.applyEnvelope(ready('a', 1));
    expect(store.envelope.udid).toBe('a');
  });
});

describe('device list rule', () => {
  test.each([
    ['a list without the selected device clears it', 'x', [phone('a'), phone('b')], null],
    ['a list of one selects it', null, [phone('a')], 'a'],
    ['a list of two selects nothing', null, [phone('a'), phone('b')], null],
    ['the selected device stays while listed', 'b', [phone('a'), phone('b')], 'b'],
  ])('%s', (_name, selected, devices, expected) => {
    store.selected = selected;
    store.applyDevices({ devices, error: null });
    expect(store.selected).toBe(expected);
  });
});

describe('failures', () => {
  test('repeats count by key; another key restarts the count', async () => {
    shell.answers.set('session_open', () => {
      throw report('tunnel_failed');
    });
    shell.answers.set('reset', () => {
      throw report('device_locked');
    });
    expect(await store.connect('a')).toBe(false);
    expect(await store.connect('a')).toBe(false);
    expect([store.failKey, store.failCount]).toEqual(['session_open', 2]);
    await store.reset('a');
    await store.connect('a');
    expect([store.failKey, store.failCount]).toEqual(['session_open', 1]);
  });

  test('a success clears the failure; connect does not store its answer', async () => {
    store.report(report('x'));
    shell.answers.set('session_open', () => ready('a', 9));
    expect(await store.connect('a')).toBe(true);
    expect(store.lastError).toBeNull();
    expect(store.sessions.size).toBe(0);
  });

  test('while the map is covered a failure is recorded without a notice', () => {
    store.mapCovered = true;
    store.report(report('device_gone', true));
    expect(store.lastError?.kind).toBe('device_gone');
    expect(store.notices).toEqual([]);
  });

  test('after an import, only the sessions stopped by a disk-image failure connect again', async () => {
    const stopped = (udid: string, epoch: number, link: 'blocked' | 'fault', kind: string): SessionEnvelope => ({
      attached: true,
      udid,
      epoch,
      state: { link: { link, reason: report(kind) }, live: { source: 'idle' }, suspended: null },
    });
    store.applySnapshot([
      stopped('download', 1, 'blocked', 'ddi_download_failed'),
      stopped('unreadable', 2, 'fault', 'ddi_unreadable'),
      stopped('locked', 3, 'blocked', 'device_locked'),
      retrying('retrying', 4),
      ready('ready', 5),
    ]);
    expect(await store.retryAfterImport()).toBe(true);
    expect(shell.calls.filter((c) => c.command === 'reconnect').map((c) => c.args.udid)).toEqual(['download', 'unreadable']);

    shell.calls.length = 0;
    store.applySnapshot([ready('ready', 6)]);
    expect(await store.retryAfterImport()).toBe(true);
    expect(shell.calls.filter((c) => c.command === 'reconnect')).toEqual([]);
  });

  test('disconnect applies the closed envelopes at once', async () => {
    store.applyEnvelope(ready('a', 3));
    shell.answers.set('session_close', () => [detached('a', 3)]);
    expect(await store.disconnect('a')).toBe(true);
    expect(store.sessions.size).toBe(0);
  });
});

describe('notices', () => {
  test('four warnings leave the three newest; five faults stay', () => {
    for (let i = 0; i < 4; i += 1) store.notify(`w${i}`, '', 'warn');
    expect(store.notices.map((n) => n.message)).toEqual(['w1', 'w2', 'w3']);
    for (let i = 0; i < 5; i += 1) store.notify(`f${i}`, '', 'fault', true);
    expect(store.notices.filter((n) => n.persistent)).toHaveLength(5);
    expect(store.notices.filter((n) => !n.persistent)).toHaveLength(3);
  });

  test('a repeated notice moves to the newest place with a new id and its own timer', () => {
    vi.useFakeTimers();
    store.notify('same', 'h', 'warn');
    store.notify('other', 'h', 'warn');
    vi.advanceTimersByTime(5000);
    store.notify('same', 'h', 'warn');
    expect(store.notices.map((n) => [n.id, n.message])).toEqual([
      [2, 'other'],
      [3, 'same'],
    ]);
    vi.advanceTimersByTime(2000);
    expect(store.notices.map((n) => n.message)).toEqual(['same']);
    vi.advanceTimersByTime(4999);
    expect(store.notices).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.notices).toHaveLength(0);
  });

  test('a transient failure warns and passes, another faults and stays', () => {
    store.report(report('device_gone', true));
    store.report(report('device_locked'));
    expect(store.notices.map((n) => [n.tier, n.persistent])).toEqual([
      ['warn', false],
      ['fault', true],
    ]);
  });

  test('dismissing an unknown id does nothing', () => {
    store.notify('a', '', 'plain');
    store.dismissNotice(99);
    expect(store.notices).toHaveLength(1);
  });
});

describe('start', () => {
  test('registers the five events, then starts the runtime', async () => {
    shell.answers.set('host_platform', () => 'linux');
    shell.answers.set('devices_list', () => ({ devices: [phone('a')], error: null }));
    shell.answers.set('session_snapshot', () => [ready('a', 1)]);
    shell.answers.set('config_get', () => ({ attempts_before_fault: 3, tick_ms: 1000, clear_on_connect: false, clear_on_quit: true }));
    shell.answers.set('devices_watching', () => false);
    await store.start();
    expect(store.platform).toBe('linux');
    expect(store.started).toBe(true);
    expect(store.selected).toBe('a');
    expect(store.sessions.size).toBe(1);
    expect(shell.calls.map((c) => c.command)).toContain('devices_watch_start');
    shell.emit('ddi://progress', 23);
    expect(store.ddiProgress).toBe(23);
  });

  test('a failed platform query is a start failure, and no runtime starts', async () => {
    shell.answers.set('host_platform', () => {
      throw 'command host_platform not found';
    });
    await store.start();
    expect(store.startError?.kind).toBe('startup_failed');
    expect(store.started).toBe(false);
    expect(shell.calls.some((c) => c.command === 'devices_list')).toBe(false);
  });

  test('a failed runtime start is a notice of the backend report', async () => {
    shell.answers.set('host_platform', () => 'linux');
    shell.answers.set('devices_list', () => {
      throw report('muxd_unavailable');
    });
    await store.start();
    expect(store.started).toBe(true);
    expect(store.notices.map((n) => n.message)).toEqual(['muxd_unavailable message']);
  });
});

describe('a phone that goes away', () => {
  const route = (travelled: number, length: number) => ({
    fix: {
      coordinate: { latitude: 50, longitude: 10 },
      speed_mps: 1.4,
      bearing_deg: 0,
      progress: travelled / length,
      distance_travelled_m: travelled,
    },
    elapsed_secs: travelled / 1.4,
    mode: 'walking' as const,
    completion: 'stay_at_end' as const,
    length_m: length,
    remaining_secs: (length - travelled) / 1.4,
    finished: false,
  });
  const playing = (udid: string, live: SessionState['live'], suspended: SessionState['suspended'] = null): SessionEnvelope => ({
    attached: true,
    udid,
    epoch: 4,
    // The last state before the watch ended it: the failed link still holds
    // the position the phone was left with.
    state: { link: { link: 'fault', reason: report('device_gone', true) }, live, suspended },
  });
  const named = (udid: string, name: string, transport: 'usb' | 'network' = 'usb'): DeviceDto => ({ ...phone(udid), name, transport });
  const keeps = 'The iPhone keeps its last simulated position until it is reconnected and reset or deactivated.';

  // What the watch sends for an unplugged phone: the list without it, then
  // the session's closing envelope.
  function unplug(last: SessionEnvelope, listed: DeviceDto[] = []) {
    store.applyDevices({ devices: [named(last.udid!, "Ada's iPhone")], error: null });
    store.applyEnvelope(last);
    store.applyDevices({ devices: listed, error: null });
    store.applyEnvelope(detached(last.udid!, last.epoch));
  }

  test.each([
    [
      'a route playing: how far it got',
      playing('a', { source: 'route', ...route(2300, 6450) }),
      `The route stopped after 2.30 km of 6.45 km (36%). ${keeps}`,
    ],
    ['a fixed point', playing('a', { source: 'quick', coordinate: { latitude: 50, longitude: 10 } }), keeps],
    [
      'a route paused',
      playing('a', { source: 'idle' }, route(640, 6450)),
      `The paused route had reached 640 m of 6.45 km (10%). ${keeps}`,
    ],
    [
      'a fixed point set over a paused route: the point is what the phone shows',
      playing('a', { source: 'quick', coordinate: { latitude: 50, longitude: 10 } }, route(640, 6450)),
      keeps,
    ],
  ])('%s leaves a notice that stays', (_name, last, hint) => {
    vi.useFakeTimers();
    unplug(last);
    expect(store.notices.map((n) => [n.message, n.hint, n.tier, n.persistent, n.phone])).toEqual([
      ["Ada's iPhone was disconnected.", hint, 'warn', true, 'a'],
    ]);
    vi.advanceTimersByTime(60_000);
    expect(store.notices).toHaveLength(1);
  });

  test("distances read in the user's unit", () => {
    store.useDistanceFormat((m) => `${(m / 1609.344).toFixed(2)} mi`);
    unplug(playing('a', { source: 'route', ...route(2300, 6450) }));
    expect(store.notices[0].hint).toMatch(/^The route stopped after 1\.43 mi of 4\.01 mi \(36%\)\./);
  });

  const point = { source: 'quick' as const, coordinate: { latitude: 1, longitude: 2 } };
  test.each([
    ['nothing simulated', () => unplug(playing('a', { source: 'idle' }))],
    ['closed while still listed (the user disconnected it)', () => unplug(playing('a', point), [named('a', "Ada's iPhone")])],
    [
      'the multiplexer unreachable: nothing says the phone went',
      () => {
        store.applyEnvelope(playing('a', point));
        store.applyDevices({ devices: [], error: report('muxd_unavailable', true) });
        store.applyEnvelope(detached('a', 4));
      },
    ],
    [
      'an older session of the phone ending',
      () => {
        store.applyEnvelope(playing('a', point));
        store.applyEnvelope(detached('a', 3));
      },
    ],
  ])('no notice: %s', (_name, run) => {
    run();
    expect(store.notices).toEqual([]);
  });

  test('listed only over the network counts as gone', () => {
    unplug(playing('a', point), [named('a', "Ada's iPhone", 'network')]);
    expect(store.notices).toHaveLength(1);
  });

  test('plugged back, the notice offers Connect, which opens the session and closes the notice', async () => {
    unplug(playing('a', point));
    const [notice] = store.notices;
    expect(store.offersConnect(notice)).toBe(false);
    store.applyDevices({ devices: [{ ...named('a', "Ada's iPhone"), unavailable: { kind: 'locked', hint: 'Unlock it.' } }], error: null });
    expect(store.offersConnect(notice)).toBe(false);
    store.applyDevices({ devices: [named('a', "Ada's iPhone"), named('b', 'Other')], error: null });
    expect(store.offersConnect(notice)).toBe(true);

    // A failed open keeps the notice and its offer.
    shell.answers.set('session_open', () => {
      throw report('device_locked');
    });
    expect(await store.connectFromNotice(notice, false)).toBe(false);
    expect(store.notices.map((n) => n.id)).toContain(notice.id);

    shell.answers.set('session_open', () => ready('a', 5));
    expect(await store.connectFromNotice(notice, false)).toBe(true);
    expect(shell.calls.filter((c) => c.command === 'session_open').map((c) => c.args)).toEqual([{ udid: 'a' }, { udid: 'a' }]);
    expect(store.selected).toBe('a');
    expect(store.notices.some((n) => n.id === notice.id)).toBe(false);
    store.applyEnvelope(ready('a', 5));
    expect(store.offersConnect(notice)).toBe(false);
  });

  test('one device at a time: Connect in the notice closes the other sessions first', async () => {
    unplug(playing('a', point));
    store.applyEnvelope(ready('b', 6));
    store.applyDevices({ devices: [named('a', "Ada's iPhone"), named('b', 'Other')], error: null });
    shell.answers.set('session_close', () => [detached('b', 6)]);
    expect(await store.connectFromNotice(store.notices[0], true)).toBe(true);
    expect(shell.calls.map((c) => [c.command, c.args])).toEqual([
      ['session_close', { udid: 'b' }],
      ['session_open', { udid: 'a' }],
    ]);
  });
});

describe('settings and diagnostics', () => {
  test('openSettings reopens the page last shown', () => {
    store.showSettings('about');
    store.closeSettings();
    store.openSettings();
    expect(store.settings).toBe('about');
  });

  test('reportsNoticeSeen asks even before the status is known', async () => {
    await store.reportsNoticeSeen();
    expect(shell.calls.map((c) => c.command)).toEqual(['diagnostics_notice_seen']);
  });

  test('a failed config_set keeps the old configuration and reports under its key', async () => {
    const config = { attempts_before_fault: 3, tick_ms: 1000, clear_on_connect: false, clear_on_quit: true };
    store.config = config;
    shell.answers.set('config_set', () => {
      throw report('config_rejected');
    });
    await store.setConfig({ ...config, attempts_before_fault: 5 });
    expect(store.config).toEqual(config);
    expect(store.failKey).toBe('config_set');
  });
});

test('settles between tests', async () => {
  await settle();
  flushSync();
});
