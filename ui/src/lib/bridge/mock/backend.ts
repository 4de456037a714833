// The browser mock backend: answers every command the page calls from
// fixtures, and delivers events from an in-page hub, so every screen can be
// shown and driven in a plain browser. Query flags of the page address pick
// the scenario. It is compiled into dev and test builds only.
//
// It never emits inside a call: events that a command causes follow in a
// later microtask or from a timer, as the real backend's do.
import { errorReport } from '../bridge';
import type {
  ConfigDto,
  Coordinate,
  DeviceDto,
  DeviceListDto,
  DiagnosticsStatusDto,
  Link,
  LiveSource,
  MapSourceDto,
  PlaceDto,
  RoutedLeg,
  RouteSource,
  SessionEnvelope,
  Stage,
  UpdateStatus,
} from '../types';
import * as fx from './fixtures';
import { haversine } from '../../geo';
import { capQuery, coordinateRefusal, typedPoint } from '../../search/query';

type Handler = (payload: unknown) => void;

export interface MockOptions {
  search: string;
  userAgent?: string;
  /** Unix seconds. */
  now?: () => number;
}

const stages: Stage[] = ['developer_mode', 'disk_image', 'tunnel', 'dvt', 'location'];
function bearing(a: Coordinate, b: Coordinate): number {
  const rad = Math.PI / 180;
  const y = Math.sin((b.longitude - a.longitude) * rad) * Math.cos(b.latitude * rad);
  const x =
    Math.cos(a.latitude * rad) * Math.sin(b.latitude * rad) -
    Math.sin(a.latitude * rad) * Math.cos(b.latitude * rad) * Math.cos((b.longitude - a.longitude) * rad);
  return ((Math.atan2(y, x) / rad) + 360) % 360;
}

/** The fixture route as a playing source after `elapsed` seconds. */
export function routeAt(elapsed: number): RouteSource {
  const travelled = Math.min(elapsed * fx.routeSpeed, fx.routeLength);
  const progress = travelled / fx.routeLength;
  const legs = fx.routePoints.slice(1).map((p, i) => haversine(fx.routePoints[i], p));
  const total = legs.reduce((s, l) => s + l, 0);
  let along = progress * total;
  let i = 0;
  while (i < legs.length - 1 && along > legs[i]) {
    along -= legs[i];
    i += 1;
  }
  const a = fx.routePoints[i];
  const b = fx.routePoints[i + 1];
  const f = legs[i] > 0 ? Math.min(1, along / legs[i]) : 0;
  const finished = travelled >= fx.routeLength;
  return {
    fix: {
      coordinate: { latitude: a.latitude + (b.latitude - a.latitude) * f, longitude: a.longitude + (b.longitude - a.longitude) * f },
      speed_mps: finished ? 0 : fx.routeSpeed,
      bearing_deg: bearing(a, b),
      progress,
      distance_travelled_m: travelled,
    },
    elapsed_secs: elapsed,
    mode: 'driving',
    completion: 'stay_at_end',
    length_m: fx.routeLength,
    remaining_secs: (fx.routeLength - travelled) / fx.routeSpeed,
    finished,
  };
}

function inBox(p: Coordinate): boolean {
  const [w, s, e, n] = fx.packBox;
  return p.longitude >= w && p.longitude <= e && p.latitude >= s && p.latitude <= n;
}

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createMockBackend(options: MockOptions) {
  const params = new URLSearchParams(options.search);
  const flag = (name: string) => params.get(name);
  const now = options.now ?? (() => Math.floor(Date.now() / 1000));
  const userAgent = options.userAgent ?? (typeof navigator !== 'undefined' ? navigator.userAgent : '');
  const scenario = flag('mock') || 'ready';

  const hub = new Map<string, Set<Handler>>();
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const sessions = new Map<string, number>();
  // Phones whose cable the page tests pulled.
  const unplugged = new Set<string>();
  if (!['detached', 'devmode', 'ddi', 'old_ios'].includes(scenario)) sessions.set(fx.firstPhone.udid, 1);
  // A session whose link the mock changes over time ("ddi" "failed").
  const linkOverride = new Map<string, Link>();
  let epochCounter = 1;
  let elapsed = 0;
  let config: ConfigDto = { attempts_before_fault: 3, tick_ms: 1000, clear_on_connect: false, clear_on_quit: true };
  let diagnostics: DiagnosticsStatusDto | null = null;
  let importedDdi: string | null = null;
  let tickerStarted = false;
  let devicesArrived = !flag('onboarding');
  // What every session plays; commands change it as the real sessions would.
  let live: LiveSource = scenarioLive().live;
  let suspended: RouteSource | null = scenarioLive().suspended;
  const readyIn = Number(flag('ready_in'));
  if (readyIn > 0 && sessions.has(fx.firstPhone.udid)) linkOverride.set(fx.firstPhone.udid, { link: 'connecting', stage: 'dvt' });

  function emit(event: string, payload: unknown): void {
    for (const handler of hub.get(event) ?? []) handler(payload);
  }

  function scenarioLink(): Link {
    if (scenario.startsWith('connecting')) {
      const stage = scenario.slice('connecting.'.length) as Stage;
      return { link: 'connecting', stage: stages.includes(stage) ? stage : 'tunnel' };
    }
    if (scenario === 'retrying') return { link: 'retrying', attempt: 2, of: 3, reason: fx.reports.retrying };
    if (scenario === 'fault') return { link: 'fault', reason: fx.reports.deviceGone };
    if (scenario === 'blocked.locked') return { link: 'blocked', reason: fx.reports.lockedScenario };
    if (scenario === 'blocked.muxd') return { link: 'blocked', reason: fx.reports.muxd };
    if (scenario.startsWith('blocked')) return { link: 'blocked', reason: fx.reports.notPaired };
    return { link: 'ready' };
  }

  function scenarioLive(): { live: LiveSource; suspended: RouteSource | null } {
    if (scenario === 'live.quick') return { live: { source: 'quick', coordinate: fx.fixturePoint }, suspended: null };
    if (scenario === 'live.route') return { live: { source: 'route', ...routeAt(elapsed) }, suspended: null };
    if (scenario === 'suspended') return { live: { source: 'quick', coordinate: fx.fixturePoint }, suspended: routeAt(96) };
    return { live: { source: 'idle' }, suspended: null };
  }

  function envelope(udid: string): SessionEnvelope {
    const epoch = sessions.get(udid);
    if (epoch === undefined) return { attached: false, udid, epoch: 0, state: null };
    return { attached: true, udid, epoch, state: { link: linkOverride.get(udid) ?? scenarioLink(), live, suspended } };
  }

  function broadcast(): void {
    queueMicrotask(() => {
      for (const udid of sessions.keys()) emit('session://state', envelope(udid));
    });
  }

  function routeFields(source: LiveSource & { source: 'route' }): RouteSource {
    const { source: _source, ...fields } = source;
    return fields;
  }

  function phones(): DeviceDto[] {
    const list: DeviceDto[] = [];
    if (scenario === 'blocked.muxd') return list;
    const first = { ...fx.firstPhone };
    if (scenario === 'old_ios') {
      first.ios = '17.2';
      first.supported = false;
      first.unavailable = {
        kind: 'unsupported_ios',
        hint: 'Update the iPhone to iOS 17.4 or later. Older releases need an admin prompt on every launch.',
      };
    } else if (scenario === 'blocked.locked') {
      first.unavailable = { kind: 'locked', hint: 'Unlock the iPhone with its passcode.' };
    } else if (scenario === 'blocked.not_paired') {
      first.unavailable = { kind: 'not_trusted', hint: 'Unplug and reconnect, then tap Trust on the iPhone and enter its passcode.' };
    }
    list.push(first);
    if (flag('devices') === '2') list.push({ ...fx.secondPhone });
    return list.filter((d) => !unplugged.has(d.udid));
  }

  function deviceList(): DeviceListDto {
    if (!devicesArrived) return { devices: [], error: null };
    return { devices: phones(), error: scenario === 'blocked.muxd' ? fx.reports.muxd : null };
  }

  function diagnosticsStatus(): DiagnosticsStatusDto {
    return diagnostics ? { ...diagnostics } : fx.diagnosticsFixture(flag('reports'), now());
  }

  function updateStatus(trigger: 'background' | 'manual'): UpdateStatus {
    const failed = flag('update') === 'offline';
    return {
      state: failed ? 'failed' : 'idle',
      trigger,
      version: null,
      notes: null,
      downloaded: 0,
      total: null,
      checked_at: trigger === 'manual' ? now() : now() - 900,
      reason: failed ? fx.reports.updateOffline : null,
    };
  }

  // "map": "stream" (remote tiles), "markup" (the same with a hostile
  // credit line), "local" (the one map pack), "hybrid" (both); else nothing.
  function mapSource(): MapSourceDto {
    const markup = flag('map') === 'markup';
    const local = flag('map') === 'local' || flag('map') === 'hybrid';
    const stream = flag('map') === 'stream' || flag('map') === 'hybrid' || markup;
    const degraded: Record<string, typeof fx.reports.mapTiles> = {
      'map.tiles': fx.reports.mapTiles,
      'map.pack': fx.reports.mapPack,
      'map.style': fx.reports.mapStyle,
      'map.gl': fx.reports.mapGl,
      'map.gl_lost': fx.reports.mapGlLost,
      'map.unreachable': fx.reports.mapUnreachable,
      'map.damaged': fx.reports.mapDamaged,
    };
    const credits = [stream ? '© OpenStreetMap contributors' : '', local ? fx.mapPack.attribution : ''].filter(Boolean);
    return {
      kind: local && stream ? 'hybrid' : local ? 'pmtiles' : stream ? 'xyz' : 'placeholder',
      schema: stream ? 'protomaps' : local ? 'openmaptiles' : 'none',
      name: local ? fx.mapPack.name : stream ? 'Online map' : null,
      packs: local ? [{ ...fx.mapPack }] : [],
      archive: null,
      tiles: stream ? ['https://tiles.example.invalid/planet/{z}/{x}/{y}.mvt'] : [],
      glyphs: '/glyphs/{fontstack}/{range}.pbf',
      sprite: null,
      min_zoom: local && !stream ? 14 : 0,
      max_zoom: stream || local ? 15 : 18,
      tile_size: 512,
      // A tile service's credit line may carry markup, even a hostile one.
      attribution: markup ? fx.markupAttribution : credits.join(' · '),
      bounds: local ? fx.packBox : null,
      center: null,
      degraded: degraded[scenario] ?? null,
      overview: null,
    };
  }

  function planRoute(waypoints: Coordinate[]) {
    const points: Coordinate[] = [];
    const legs: RoutedLeg[] = [];
    const push = (p: Coordinate) => {
      const last = points[points.length - 1];
      if (!last || last.latitude !== p.latitude || last.longitude !== p.longitude) points.push(p);
    };
    // "damaged": the one road pack is cut short, so no pair has a router.
    const damaged = flag('route') === 'damaged';
    const nopack = flag('route') === 'nopack' || damaged;
    for (let i = 0; i + 1 < waypoints.length; i += 1) {
      const a = waypoints[i];
      const b = waypoints[i + 1];
      if (points.length === 0) push(a);
      const from = points.length - 1;
      const routed = !nopack && inBox(a) && inBox(b);
      if (routed) push({ latitude: a.latitude, longitude: b.longitude });
      push(b);
      const to = points.length - 1;
      let length = 0;
      for (let k = from; k < to; k += 1) length += haversine(points[k], points[k + 1]);
      legs.push(routed ? { from, to, length_m: length, kind: 'routed' } : { from, to, length_m: length, kind: 'direct', reason: nopack ? 'no_pack' : 'no_road_nearby' });
    }
    const anyRouted = legs.some((l) => l.kind === 'routed');
    let length = 0;
    for (let k = 0; k + 1 < points.length; k += 1) length += haversine(points[k], points[k + 1]);
    return {
      points: waypoints.length < 2 ? [] : points,
      legs,
      length_m: waypoints.length < 2 ? 0 : length,
      pack: anyRouted ? fx.packName : null,
      attribution: anyRouted ? fx.packAttribution : null,
      damaged_packs: damaged ? [{ file: 'edwardsville.mgraph', reason: fx.reports.packTruncated }] : [],
    };
  }

  function snap(at: Coordinate, within: number | null | undefined) {
    if (flag('route') === 'nopack' || flag('route') === 'damaged' || !inBox(at)) return null;
    const step = 0.002;
    const a = { latitude: Math.round(at.latitude / step) * step, longitude: at.longitude };
    const b = { latitude: at.latitude, longitude: Math.round(at.longitude / step) * step };
    const da = haversine(at, a);
    const db = haversine(at, b);
    const [coordinate, offset] = da <= db ? [a, da] : [b, db];
    return offset <= (within ?? 25) ? { coordinate, offset_m: offset } : null;
  }

  function search(query: string, bias: Coordinate | null): PlaceDto[] {
    const distance = (p: Coordinate) => (bias ? haversine(bias, p) : null);
    const point = typedPoint(query);
    if (point) {
      return [
        { label: `${point.latitude.toFixed(5)}, ${point.longitude.toFixed(5)}`, detail: 'Coordinates', coordinate: point, kind: 'coordinate', distance_metres: distance(point) },
      ];
    }
    const refusal = coordinateRefusal(query);
    if (refusal) throw refusal;
    const words = capQuery(query).toLowerCase().split(/\s+/).filter(Boolean);
    if ([...query.trim()].length < 2) return [];
    return fx.places
      .filter((p) => {
        const text = `${p.label} ${p.detail}`.toLowerCase();
        return words.every((w) => text.includes(w));
      })
      .map((p) => ({ ...p, distance_metres: distance(p.coordinate) }));
  }

  async function openSession(udid: string): Promise<SessionEnvelope> {
    if (flag('fails') === 'connect') throw fx.reports.connectFailed;
    if (scenario === 'devmode') throw fx.reports.devmodeDisabled;
    if (scenario === 'ddi') throw fx.reports.ddiUnreadable;
    if (scenario === 'old_ios') throw fx.reports.unsupportedIos;
    epochCounter += 1;
    sessions.set(udid, epochCounter);
    walk(udid);
    if (flag('ddi') === 'downloading') {
      const steps: [number, number][] = [[300, 0], [900, 9], [1500, 23], [2100, 38], [2700, 52], [3300, 64]];
      for (const [at, value] of steps) setTimeout(() => emit('ddi://progress', value), at);
    }
    const answer = envelope(udid);
    queueMicrotask(() => emit('session://state', envelope(udid)));
    return answer;
  }

  /** The connect walk of a session just opened or told to reconnect. */
  function walk(udid: string): void {
    if (flag('walk')) {
      // The five stages one after another, then a ready link.
      const epoch = epochCounter;
      linkOverride.set(udid, { link: 'connecting', stage: stages[0] });
      stages.forEach((_, i) => {
        setTimeout(() => {
          if (sessions.get(udid) !== epoch) return;
          linkOverride.set(udid, i + 1 < stages.length ? { link: 'connecting', stage: stages[i + 1] } : { link: 'ready' });
          emit('session://state', envelope(udid));
        }, 600 * (i + 1));
      });
    } else if (flag('ddi') === 'failed') {
      // The download fails (after "ddi_wait" ms, 4000 by default) until a
      // folder is imported; after that the image comes from the cache.
      const epoch = sessions.get(udid);
      linkOverride.set(udid, { link: 'connecting', stage: 'disk_image' });
      setTimeout(() => {
        if (sessions.get(udid) !== epoch) return;
        linkOverride.set(udid, importedDdi === null ? { link: 'blocked', reason: fx.reports.ddiDownloadFailed } : { link: 'ready' });
        emit('session://state', envelope(udid));
      }, Number(flag('ddi_wait') ?? 4000));
    } else {
      linkOverride.delete(udid);
    }
  }

  function closeSessions(udid: string | null | undefined): SessionEnvelope[] {
    const closed: SessionEnvelope[] = [];
    for (const [id, epoch] of [...sessions]) {
      if (udid != null && id !== udid) continue;
      sessions.delete(id);
      linkOverride.delete(id);
      closed.push({ attached: false, udid: id, epoch, state: null });
    }
    return closed;
  }

  async function answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    switch (command) {
      case 'host_platform':
        if (userAgent.includes('Mac')) return 'macos';
        return userAgent.includes('Linux') ? 'linux' : 'windows';
      case 'app_version':
        return '0.3.5';
      case 'update_status':
        return updateStatus('background');
      case 'update_check_now':
        return updateStatus('manual');
      case 'ddi_path':
        return { path: importedDdi ?? '/home/user/.local/share/tovrelanda/ddi/3f9a61c0', reason: null, build: null };
      case 'plugin:dialog|open':
        // The folder chooser answers the flag "folder"; without it the person cancels.
        return flag('folder');
      case 'ddi_import': {
        const path = String(args.path ?? '');
        await delay(600);
        if (!path.startsWith('/')) throw fx.reports.ddiImportInvalid;
        // A folder named "empty" holds no image.
        if (path.split('/').includes('empty')) throw fx.ddiFolderUnreadable(path);
        importedDdi = fx.importedDdi;
        return { path: importedDdi, reason: null, build: fx.importedBuild };
      }
      case 'licenses_text':
        return fx.licensesFixture();
      case 'packs_dir':
        return flag('folder') === 'unopenable' ? fx.unopenableFolder : fx.packsFolder;
      case 'open_link':
        if (args.name === 'packs_folder' && flag('folder') === 'unopenable') throw fx.packsFolderUnavailable;
        return undefined;
      case 'devices_list':
        return deviceList();
      case 'session_snapshot':
        return [...sessions.keys()].map(envelope);
      case 'session_open':
        return openSession(String(args.udid));
      case 'session_close':
        return closeSessions(args.udid as string | null | undefined);
      case 'reconnect': {
        // One session, or every session in "fault" or "blocked".
        const udid = args.udid as string | null | undefined;
        const stuck = (id: string) => ['fault', 'blocked'].includes(envelope(id).state?.link.link ?? '');
        const targets = udid != null ? [udid] : [...sessions.keys()].filter(stuck);
        if (targets.length === 0 || targets.some((id) => !sessions.has(id))) throw fx.reports.sessionClosed;
        for (const id of targets) {
          walk(id);
          emit('session://state', envelope(id));
        }
        return null;
      }
      case 'start_route':
        if (flag('fails') === 'routes') throw fx.reports.routeUnavailable;
        elapsed = 0;
        live = { source: 'route', ...routeAt(0) };
        suspended = null;
        broadcast();
        return undefined;
      case 'set_location': {
        const at = args.at as Coordinate;
        if (live.source === 'route') suspended = routeFields(live);
        live = { source: 'quick', coordinate: { latitude: at.latitude, longitude: at.longitude } };
        broadcast();
        return undefined;
      }
      case 'deactivate':
        live = { source: 'idle' };
        suspended = null;
        broadcast();
        return undefined;
      case 'resume':
        if (suspended) {
          live = { source: 'route', ...suspended };
          elapsed = suspended.elapsed_secs;
          suspended = null;
          broadcast();
        }
        return undefined;
      case 'reset':
        if (flag('reset') === 'failed') throw fx.reports.lockedReset;
        return undefined;
      case 'developer_mode_reveal':
        if (flag('devmode') === 'reveal_failed') throw fx.reports.lockedReveal;
        return undefined;
      case 'device_known':
        return flag('device') !== 'new';
      case 'feedback_send': {
        const value = flag('feedback');
        if (value === 'short') {
          await delay(400);
          throw fx.reports.feedbackShort;
        }
        // What the shell rejects with when a command breaks: plain text.
        if (value === 'broken') throw 'command `feedback_send` ended without an answer';
        await delay(900);
        return value ?? 'copied';
      }
      case 'config_get':
        return { ...config };
      case 'config_set':
        config = { ...config, ...(args.config as Partial<ConfigDto>) };
        return { ...config };
      case 'diagnostics_status':
        return diagnosticsStatus();
      case 'diagnostics_set_enabled': {
        const enabled = Boolean(args.enabled);
        diagnostics = { ...diagnosticsStatus(), enabled, ...(enabled ? {} : { pending: 0 }) };
        return { ...diagnostics };
      }
      case 'diagnostics_notice_seen':
        diagnostics = { ...diagnosticsStatus(), notice_seen: true };
        return { ...diagnostics };
      case 'map_source':
        // A slow start: the map's source answers only after this many ms.
        if (Number(flag('map_in')) > 0) await delay(Number(flag('map_in')));
        if (scenario === 'map.source') throw fx.reports.mapConfig;
        return mapSource();
      case 'places_search':
        if (flag('search') === 'down') throw fx.reports.geocoder;
        if (flag('search') === 'broken') throw 'command `places_search` ended without an answer';
        if (flag('search') === 'slow') await delay(String(args.query ?? '').trim().length <= 2 ? 1500 : 150);
        return search(String(args.query ?? ''), (args.bias as Coordinate | null | undefined) ?? null);
      case 'places_reverse':
        return fx.reverseLabel;
      case 'here_locate': {
        const here = flag('here');
        await delay(here === 'slow' ? 8000 : 700);
        if (here === 'denied') throw fx.reports.locationDenied;
        if (here === 'disabled') throw fx.reports.locationDisabled;
        if (here === 'unavailable') throw fx.reports.locationUnavailable;
        const point = here ? typedPoint(here) : null;
        return { coordinate: point ?? fx.fixturePoint, accuracy_m: 42, source: 'desktop' };
      }
      case 'plan_route':
        // Long enough that a page test still finds Start disabled after it
        // has seen the request go out, even on a machine slowed by a full
        // parallel test run (at 1.5 s the plan sometimes came back first).
        if (flag('plan') === 'slow') await delay(4000);
        if (flag('route') === 'failed') throw fx.reports.packCorrupt;
        return planRoute((args.waypoints as Coordinate[]) ?? []);
      case 'snap_waypoint':
        return snap(args.coordinate as Coordinate, args.within as number | null | undefined);
      default:
        return undefined;
    }
  }

  function startOnce(): void {
    if (tickerStarted) return;
    tickerStarted = true;
    setInterval(() => {
      if (live.source !== 'route') return;
      elapsed += 1;
      live = { source: 'route', ...routeAt(elapsed) };
      broadcast();
    }, 1000);
    if (readyIn > 0) {
      setTimeout(() => {
        linkOverride.delete(fx.firstPhone.udid);
        broadcast();
      }, readyIn);
    }
    if (!devicesArrived) {
      setTimeout(() => {
        devicesArrived = true;
        emit('devices://changed', deviceList());
      }, 4000);
    }
  }

  return {
    /** Every command the page sent, in order; the page tests read it. */
    calls,
    /** Pulls a phone's cable (the first phone's by default), as the device
     *  watch then tells the page: the list without it, then the closing
     *  envelope of its session. */
    unplug(udid: string = fx.firstPhone.udid): void {
      unplugged.add(udid);
      setTimeout(() => {
        emit('devices://changed', deviceList());
        const epoch = sessions.get(udid);
        if (epoch === undefined) return;
        sessions.delete(udid);
        linkOverride.delete(udid);
        emit('session://state', { attached: false, udid, epoch, state: null });
      }, 0);
    },
    /** Plugs it back in: the list shows it again. */
    plug(udid: string = fx.firstPhone.udid): void {
      unplugged.delete(udid);
      setTimeout(() => emit('devices://changed', deviceList()), 0);
    },
    /** Sets the link of every open session, as the page tests drive it. */
    setLink(link: Link): void {
      for (const udid of sessions.keys()) linkOverride.set(udid, link);
      broadcast();
    },
    invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ command, args });
      return answer(command, args);
    },
    listen(event: string, handler: Handler): Promise<() => void> {
      let handlers = hub.get(event);
      if (!handlers) hub.set(event, (handlers = new Set()));
      handlers.add(handler);
      queueMicrotask(() => {
        if (event === 'session://state') for (const udid of sessions.keys()) handler(envelope(udid));
        if (event === 'devices://changed') handler(deviceList());
        if (event === 'packs://download' && scenario === 'pack.failed') {
          handler({ state: 'failed', name: fx.packName, slug: 'us-il-edwardsville', bytes: 8_420_000, reason: fx.reports.packChecksum });
        }
        startOnce();
      });
      return Promise.resolve(() => {
        handlers.delete(handler);
      });
    },
  };
}

let page: ReturnType<typeof createMockBackend> | null = null;
function pageBackend() {
  if (!page) {
    page = createMockBackend({ search: typeof location !== 'undefined' ? location.search : '' });
    // The page tests read what the page asked of its backend.
    if (typeof window !== 'undefined') {
      const w = window as unknown as { __mockCalls: unknown; __mockSetLink: unknown; __mockUnplug: unknown; __mockPlug: unknown };
      w.__mockCalls = page.calls;
      w.__mockSetLink = page.setLink;
      w.__mockUnplug = page.unplug;
      w.__mockPlug = page.plug;
    }
  }
  return page;
}

export function mockInvoke(command: string, args: Record<string, unknown>): Promise<unknown> {
  return pageBackend().invoke(command, args);
}

export function mockListen(event: string, handler: Handler): Promise<() => void> {
  return pageBackend().listen(event, handler);
}

export { errorReport };
