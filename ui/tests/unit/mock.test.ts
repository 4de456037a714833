import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createMockBackend, routeAt } from '../../src/lib/bridge/mock/backend';
import type { SessionEnvelope } from '../../src/lib/bridge/types';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const mock = (search: string) => createMockBackend({ search, userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', now: () => 1_800_000_000 });

describe('scenarios', () => {
  test.each([
    ['', 'ready'],
    ['?mock=connecting', 'connecting'],
    ['?mock=connecting.dvt', 'connecting'],
    ['?mock=retrying', 'retrying'],
    ['?mock=fault', 'fault'],
    ['?mock=blocked.locked', 'blocked'],
    ['?mock=nonsense', 'ready'],
  ])('%s gives a %s link', async (search, link) => {
    const snapshot = (await mock(search).invoke('session_snapshot')) as SessionEnvelope[];
    expect(snapshot.map((e) => e.state?.link.link)).toEqual([link]);
  });

  test.each(['detached', 'devmode', 'ddi', 'old_ios'])('%s starts without a session', async (scenario) => {
    expect(await mock(`?mock=${scenario}`).invoke('session_snapshot')).toEqual([]);
  });

  test('a connecting scenario names its stage, tunnel by default', async () => {
    const [dvt] = (await mock('?mock=connecting.dvt').invoke('session_snapshot')) as SessionEnvelope[];
    const [plain] = (await mock('?mock=connecting').invoke('session_snapshot')) as SessionEnvelope[];
    expect([dvt.state?.link, plain.state?.link]).toEqual([
      { link: 'connecting', stage: 'dvt' },
      { link: 'connecting', stage: 'tunnel' },
    ]);
  });
});

test('host_platform answers linux on Linux', async () => {
  expect(await mock('').invoke('host_platform')).toBe('linux');
});

test('live.route: the envelope comes once a second with one more elapsed second', async () => {
  const backend = mock('?mock=live.route');
  const seen: number[] = [];
  await backend.listen('session://state', (e) => {
    const live = (e as SessionEnvelope).state!.live;
    if (live.source === 'route') seen.push(live.elapsed_secs);
  });
  await vi.advanceTimersByTimeAsync(3000);
  expect(seen).toEqual([0, 1, 2, 3]);
});

test('ddi=failed: connecting at the disk image, blocked 4 s later', async () => {
  const backend = mock('?ddi=failed');
  const events: SessionEnvelope[] = [];
  await backend.listen('session://state', (e) => events.push(e as SessionEnvelope));
  await vi.advanceTimersByTimeAsync(0);
  events.length = 0;
  const opened = (await backend.invoke('session_open', { udid: '00008110-001A2B3C4D5E801E' })) as SessionEnvelope;
  expect(opened.state?.link).toEqual({ link: 'connecting', stage: 'disk_image' });
  expect(opened.epoch).toBe(2);
  await vi.advanceTimersByTimeAsync(4000);
  expect(events.map((e) => e.state?.link.link)).toEqual(['connecting', 'blocked']);
  expect((events[1].state?.link as { reason: { kind: string } }).reason.kind).toBe('ddi_download_failed');
});

test('session_open never emits inside the call', async () => {
  const backend = mock('');
  const order: string[] = [];
  await backend.listen('session://state', () => order.push('event'));
  await vi.advanceTimersByTimeAsync(0);
  order.length = 0;
  const call = backend.invoke('session_open', { udid: 'x' });
  order.push('returned');
  await call;
  await vi.advanceTimersByTimeAsync(0);
  expect(order).toEqual(['returned', 'event']);
});

test('session_close returns a detached envelope per removed session', async () => {
  const backend = mock('');
  await backend.invoke('session_open', { udid: 'b' });
  const closed = await backend.invoke('session_close', { udid: null });
  expect(closed).toEqual([
    { attached: false, udid: '00008110-001A2B3C4D5E801E', epoch: 1, state: null },
    { attached: false, udid: 'b', epoch: 2, state: null },
  ]);
  expect(await backend.invoke('session_snapshot')).toEqual([]);
});

test('onboarding: an empty list until the phone arrives 4 s after the first listen', async () => {
  const backend = mock('?onboarding=1');
  const lists: unknown[] = [];
  expect(await backend.invoke('devices_list')).toEqual({ devices: [], error: null });
  await backend.listen('devices://changed', (l) => lists.push(l));
  await vi.advanceTimersByTimeAsync(4000);
  expect((lists.at(-1) as { devices: unknown[] }).devices).toHaveLength(1);
  expect(((await backend.invoke('devices_list')) as { devices: unknown[] }).devices).toHaveLength(1);
});

test.each([
  ['', 'copied', null],
  ['?feedback=sent', 'sent', null],
  ['?feedback=short', null, 'feedback_too_short'],
])('feedback %s', async (search, answer, kind) => {
  const pending = mock(search)
    .invoke('feedback_send', { message: 'hello there you', device: null, fault: null })
    .then(
      (v) => ({ v }),
      (e) => ({ e }),
    );
  await vi.advanceTimersByTimeAsync(1000);
  const result = await pending;
  if (kind) expect((result as { e: { kind: string } }).e.kind).toBe(kind);
  else expect((result as { v: unknown }).v).toBe(answer);
});

test('config_set merges without clamping', async () => {
  const backend = mock('');
  expect(await backend.invoke('config_set', { config: { attempts_before_fault: 0, tick_ms: 5 } })).toEqual({
    attempts_before_fault: 0,
    tick_ms: 5,
    clear_on_connect: false,
    clear_on_quit: true,
  });
});

test('diagnostics: the reports flag, then what was stored', async () => {
  const backend = mock('?reports=sent');
  const status = (await backend.invoke('diagnostics_status')) as { pending: number; last_report_at: number; last_report: string };
  expect([status.pending, status.last_report_at]).toEqual([1, 1_800_000_000 - 3600]);
  expect(JSON.parse(status.last_report).kind).toBe('tunnel_failed');
  const off = (await backend.invoke('diagnostics_set_enabled', { enabled: false })) as { enabled: boolean; pending: number };
  expect([off.enabled, off.pending]).toEqual([false, 0]);
  expect(((await backend.invoke('diagnostics_status')) as { enabled: boolean }).enabled).toBe(false);
});

describe('routes', () => {
  test('a pair inside the pack box is routed along the corner; outside, direct', async () => {
    const backend = mock('');
    const a = { latitude: 38.8, longitude: -89.96 };
    const b = { latitude: 38.81, longitude: -89.95 };
    const far = { latitude: 40, longitude: -89 };
    const plan = (await backend.invoke('plan_route', { waypoints: [a, b, far], mode: 'driving' })) as {
      points: unknown[];
      legs: { kind: string; reason?: string; from: number; to: number }[];
      pack: string | null;
    };
    expect(plan.points).toEqual([a, { latitude: 38.8, longitude: -89.95 }, b, far]);
    expect(plan.legs.map((l) => [l.kind, l.reason, l.from, l.to])).toEqual([
      ['routed', undefined, 0, 2],
      ['direct', 'no_road_nearby', 2, 3],
    ]);
    expect(plan.pack).toBe('Edwardsville');
  });

  test('snapping: within the radius, else null; never with nopack', async () => {
    const at = { latitude: 38.8001, longitude: -89.95005 };
    const snapped = (await mock('').invoke('snap_waypoint', { coordinate: at, mode: 'walking' })) as { offset_m: number } | null;
    expect(snapped?.offset_m).toBeLessThan(25);
    expect(await mock('').invoke('snap_waypoint', { coordinate: at, mode: 'walking', within: 1 })).toBeNull();
    expect(await mock('?route=nopack').invoke('snap_waypoint', { coordinate: at, mode: 'walking' })).toBeNull();
  });

  test('the fixture route ends after 4,200 m', () => {
    const end = routeAt(1000);
    expect([end.finished, end.fix.progress, end.remaining_secs]).toEqual([true, 1, 0]);
    expect(routeAt(10).fix.distance_travelled_m).toBeCloseTo(112);
  });
});

test('search: two numbers give one coordinate result; words filter the fixture places', async () => {
  const backend = mock('');
  expect(await backend.invoke('places_search', { query: '48.1, 11.5' })).toEqual([
    { label: '48.10000, 11.50000', detail: 'Coordinates', coordinate: { latitude: 48.1, longitude: 11.5 }, kind: 'coordinate', distance_metres: null },
  ]);
  expect(((await backend.invoke('places_search', { query: 'library edwardsville' })) as unknown[]).length).toBe(1);
  // With a bias point every place carries its distance from it.
  const near = (await backend.invoke('places_search', { query: 'edwardsville', bias: { latitude: 38.81144, longitude: -89.95316 } })) as {
    label: string;
    distance_metres: number;
  }[];
  expect(near.find((p) => p.label === 'Edwardsville')?.distance_metres).toBe(0);
  await expect(mock('?search=down').invoke('places_search', { query: 'x' })).rejects.toMatchObject({ kind: 'geocoder_unavailable' });
});
