// The one store of application state in the page: devices, sessions, session
// settings, diagnostics and update status, the active tool, the open settings
// page and the notices. Everything that talks to the backend goes through its
// methods or through the bridge.
import { SvelteMap } from 'svelte/reactivity';
import { invoke, isErrorReport, listen } from '../bridge/bridge';
import type { CommandName } from '../bridge/commands';
import type {
  ConfigDto,
  Coordinate,
  DeviceDto,
  DeviceListDto,
  DiagnosticsStatusDto,
  ErrorReport,
  Link,
  LiveSource,
  PackDownload,
  RoutePlanDto,
  RouteSource,
  SessionEnvelope,
  Stage,
  UpdateStatus,
} from '../bridge/types';
import { distanceText } from '../format/units';
import { goneNotice } from './gone';

export type NoticeTier = 'plain' | 'warn' | 'fault';

/** A button a notice offers: its label, and what a click does (the notice
 *  is dismissed with it). */
export interface NoticeAction {
  label: string;
  run: () => void;
}

export interface Notice {
  id: number;
  message: string;
  hint: string;
  tier: NoticeTier;
  persistent: boolean;
  /** The udid of a phone that went away: while it is listed again and has
   *  no session, the notice offers to connect it. */
  phone: string | null;
  action?: NoticeAction;
}

export type ToolMode = 'quick' | 'routes' | 'device';
export type SettingsPage = 'units' | 'movement' | 'device' | 'updates' | 'feedback' | 'about';

export const emptyEnvelope: SessionEnvelope = { attached: false, udid: null, epoch: 0, state: null };

export const connectionStages: Stage[] = ['developer_mode', 'disk_image', 'tunnel', 'dvt', 'location'];
export const stageLabels: Record<Stage, string> = {
  developer_mode: 'Developer Mode',
  disk_image: 'Developer disk image',
  tunnel: 'Software tunnel',
  dvt: 'Instruments channel',
  location: 'Location channel',
};

export const settingsPages: { page: SettingsPage; label: string }[] = [
  { page: 'units', label: 'Units' },
  { page: 'movement', label: 'Movement' },
  { page: 'device', label: 'Device' },
  { page: 'updates', label: 'Updates' },
  { page: 'feedback', label: 'Feedback' },
  { page: 'about', label: 'About' },
];

/** How long a notice that is not persistent stays. */
export const noticeLifetimeMs = 7000;
const maxPassingNotices = 3;
const closedLink: Link = { link: 'closed' };
const idleSource: LiveSource = { source: 'idle' };

const linkOfEnvelope = (e: SessionEnvelope | null | undefined): Link => e?.state?.link ?? closedLink;
const isReady = (e: SessionEnvelope) => linkOfEnvelope(e).link === 'ready';

/** A listed phone that a session can be opened for. */
export const isConnectable = (d: DeviceDto) => d.supported && d.unavailable === null;

export function asErrorReport(value: unknown, kind: string, message: string, hint: string): ErrorReport {
  return isErrorReport(value) ? value : { kind, message, hint, transient: false };
}

export class AppStore {
  sessions = new SvelteMap<string, SessionEnvelope>();
  devices = $state<DeviceDto[]>([]);
  devicesError = $state<ErrorReport | null>(null);
  selected = $state<string | null>(null);
  mode = $state<ToolMode>('quick');
  config = $state<ConfigDto | null>(null);
  reports = $state<DiagnosticsStatusDto | null>(null);
  packDownload = $state<PackDownload | null>(null);
  update = $state<UpdateStatus | null>(null);
  ddiProgress = $state<number | null>(null);
  lastError = $state<ErrorReport | null>(null);
  failKey = $state<string | null>(null);
  failCount = $state(0);
  notices = $state<Notice[]>([]);
  mapCovered = $state(false);
  platform = $state('macos');
  settings = $state<SettingsPage | null>(null);
  startError = $state<ErrorReport | null>(null);
  started = $state(false);

  #lastSettingsPage: SettingsPage = 'units';
  #lastEpochs = new Map<string, number>();
  #noticeSeq = 0;
  #runtimeStarted = false;
  #listening = false;
  // Names of the phones listed during the page's life, for the notice of a
  // phone that is no longer listed.
  #names = new Map<string, string>();
  #distance: (metres: number) => string = (metres) => distanceText(metres, 'metric');

  envelope = $derived.by((): SessionEnvelope => {
    const all = [...this.sessions.values()];
    const chosen = this.selected !== null ? this.sessions.get(this.selected) : undefined;
    if (chosen && isReady(chosen)) return chosen;
    return all.find(isReady) ?? chosen ?? all[0] ?? emptyEnvelope;
  });

  attention = $derived.by((): SessionEnvelope => {
    const all = [...this.sessions.values()];
    return (
      all.find((e) => linkOfEnvelope(e).link === 'fault') ?? all.find((e) => linkOfEnvelope(e).link === 'retrying') ?? this.envelope
    );
  });

  openCount = $derived(this.sessions.size);
  link = $derived(linkOfEnvelope(this.envelope));
  live = $derived<LiveSource>(this.envelope.state?.live ?? idleSource);
  suspended = $derived<RouteSource | null>(this.envelope.state?.suspended ?? null);
  attached = $derived(this.envelope.attached);
  device = $derived.by((): DeviceDto | null => {
    const udid = this.envelope.udid ?? this.selected;
    return this.devices.find((d) => d.udid === udid) ?? null;
  });
  quickLive = $derived(this.live.source === 'quick');
  routeLive = $derived(this.live.source === 'route');

  sessionFor(udid: string | null | undefined): SessionEnvelope | null {
    if (!udid) return null;
    return this.sessions.get(udid) ?? null;
  }

  linkOf(udid: string | null | undefined): Link {
    return linkOfEnvelope(this.sessionFor(udid));
  }

  // ---- start -------------------------------------------------------------

  async start(): Promise<void> {
    try {
      this.platform = await invoke('host_platform');
      if (!this.#listening) {
        await listen('session://state', (e) => this.applyEnvelope(e));
        await listen('devices://changed', (list) => this.applyDevices(list));
        await listen('packs://download', (p) => (this.packDownload = p));
        await listen('update://state', (u) => (this.update = u));
        await listen('ddi://progress', (p) => (this.ddiProgress = p));
        this.#listening = true;
      }
    } catch (failure) {
      this.startError = asErrorReport(
        failure,
        'startup_failed',
        'Tovrelanda could not finish starting.',
        'Reopen the app. If it repeats, contact support with this code.',
      );
      return;
    }
    void this.loadReports();
    this.started = true;
    await this.startRuntime();
  }

  async startRuntime(): Promise<void> {
    if (this.#runtimeStarted) return;
    try {
      this.applyDevices(await invoke('devices_list'));
      this.applySnapshot(await invoke('session_snapshot'));
      this.config = await invoke('config_get');
      if (!(await invoke('devices_watching'))) await invoke('devices_watch_start');
      this.#runtimeStarted = true;
    } catch (failure) {
      this.report(
        asErrorReport(failure, 'runtime_start_failed', 'The device runtime could not start.', 'Reconnect the iPhone, then reopen Tovrelanda.'),
      );
    }
  }

  async loadReports(): Promise<void> {
    try {
      this.reports = await invoke('diagnostics_status');
    } catch {
      // Diagnostics are never worth a notice.
    }
  }

  async setReporting(enabled: boolean): Promise<void> {
    try {
      this.reports = await invoke('diagnostics_set_enabled', { enabled });
    } catch {
      await this.loadReports();
    }
  }

  async reportsNoticeSeen(): Promise<void> {
    if (this.reports?.notice_seen === true) return;
    try {
      this.reports = await invoke('diagnostics_notice_seen');
    } catch {
      // Silent: the notice shows again on the next launch at worst.
    }
  }

  async setConfig(config: ConfigDto): Promise<void> {
    try {
      this.config = await invoke('config_set', { config });
    } catch (failure) {
      this.report(failure, 'config_set');
    }
  }

  // ---- rules ---------------------------------------------------------------

  /** Applies one envelope. An envelope of an older session of a device (a
   *  lower epoch than the last applied) is dropped, so it can never bring back
   *  or overwrite a newer session. */
  applyEnvelope(envelope: SessionEnvelope): void {
    const udid = envelope.udid;
    if (udid === null) return;
    if (envelope.epoch < (this.#lastEpochs.get(udid) ?? 0)) return;
    this.#lastEpochs.set(udid, envelope.epoch);
    const before = this.sessions.get(udid);
    if (envelope.attached) this.sessions.set(udid, envelope);
    else this.sessions.delete(udid);
    if (isReady(envelope)) this.clearFailure();
    if (!envelope.attached && before) this.#ended(before);
  }

  /** A session that ended while its phone is no longer listed over USB was
   *  ended by the device watch: the phone was unplugged. When it held a
   *  simulated position, say so in a notice that stays. */
  #ended(last: SessionEnvelope): void {
    const udid = last.udid;
    if (udid === null || this.devicesError) return;
    if (this.devices.some((d) => d.udid === udid && d.transport !== 'network')) return;
    const words = goneNotice(this.#names.get(udid) ?? '', last.state, this.#distance);
    if (words) this.notify(words.message, words.hint, 'warn', true, { phone: udid });
  }

  applySnapshot(envelopes: SessionEnvelope[]): void {
    this.sessions.clear();
    for (const e of envelopes) this.applyEnvelope(e);
  }

  applyDevices(list: DeviceListDto): void {
    for (const d of list.devices) this.#names.set(d.udid, d.name);
    this.devices = list.devices;
    this.devicesError = list.error;
    if (this.selected !== null && !list.devices.some((d) => d.udid === this.selected)) this.selected = null;
    if (this.selected === null && list.devices.length === 1) this.selected = list.devices[0].udid;
  }

  // ---- session operations ----------------------------------------------------

  async #run<C extends CommandName>(command: C, args: Record<string, unknown>): Promise<boolean> {
    try {
      await (invoke as (c: string, a: Record<string, unknown>) => Promise<unknown>)(command, args);
      this.clearFailure();
      return true;
    } catch (failure) {
      this.report(failure, command);
      return false;
    }
  }

  connect(udid: string): Promise<boolean> {
    return this.#run('session_open', { udid });
  }

  activate(at: Coordinate): Promise<boolean> {
    return this.#run('set_location', { at });
  }

  startRoute(plan: RoutePlanDto): Promise<boolean> {
    return this.#run('start_route', { plan });
  }

  deactivate(): Promise<boolean> {
    return this.#run('deactivate', {});
  }

  resume(): Promise<boolean> {
    return this.#run('resume', {});
  }

  reconnect(udid: string | null = null): Promise<boolean> {
    return this.#run('reconnect', { udid });
  }

  reset(udid: string | null = this.selected): Promise<boolean> {
    return this.#run('reset', { udid });
  }

  async disconnect(udid: string | null = null): Promise<boolean> {
    try {
      const closed = await invoke('session_close', { udid });
      for (const e of closed) this.applyEnvelope(e);
      this.clearFailure();
      return true;
    } catch (failure) {
      this.report(failure, 'session_close');
      return false;
    }
  }

  async connectAll(udids: string[]): Promise<boolean> {
    const results = await Promise.all(udids.filter((u) => !this.sessions.has(u)).map((u) => this.connect(u)));
    return results.every(Boolean);
  }

  async connectOnly(udid: string): Promise<boolean> {
    for (const other of [...this.sessions.keys()]) {
      if (other !== udid) await this.disconnect(other);
    }
    return this.connect(udid);
  }

  /** After a disk image was imported: every session that stopped for want
   *  of one (its link "blocked" or "fault" with a disk-image failure) walks
   *  again, and finds the imported image. True when none of them failed. */
  async retryAfterImport(): Promise<boolean> {
    const stuck = [...this.sessions.values()].filter((e) => {
      const link = linkOfEnvelope(e);
      return (link.link === 'blocked' || link.link === 'fault') && link.reason.kind.startsWith('ddi_');
    });
    const results = await Promise.all(stuck.map((e) => this.reconnect(e.udid)));
    return results.every(Boolean);
  }

  async resetEach(udids: string[]): Promise<boolean> {
    const results = await Promise.all(udids.map((u) => this.reset(u)));
    return results.every(Boolean);
  }

  /** The distance formatter the notices use; the settings store hands over
   *  the one in the user's unit. */
  useDistanceFormat(format: (metres: number) => string): void {
    this.#distance = format;
  }

  /** Whether the notice offers Connect: its phone is listed again, can be
   *  connected and has no session. */
  offersConnect(notice: Notice): boolean {
    const phone = this.devices.find((d) => d.udid === notice.phone);
    return phone !== undefined && isConnectable(phone) && !this.sessions.has(phone.udid);
  }

  /** Connect from a notice, as the device panel's Connect does: selects the
   *  phone and opens its session, closing the others first when `only`
   *  (one device at a time). The notice goes once the session is open. */
  async connectFromNotice(notice: Notice, only: boolean): Promise<boolean> {
    if (notice.phone === null) return false;
    this.selected = notice.phone;
    const opened = only ? await this.connectOnly(notice.phone) : await this.connect(notice.phone);
    if (opened) this.dismissNotice(notice.id);
    return opened;
  }

  // ---- settings panel ------------------------------------------------------

  openSettings(page?: SettingsPage): void {
    this.showSettings(page ?? this.#lastSettingsPage);
  }

  showSettings(page: SettingsPage): void {
    this.#lastSettingsPage = page;
    this.settings = page;
  }

  closeSettings(): void {
    this.settings = null;
  }

  // ---- failures and notices ------------------------------------------------

  /** Records a failure and shows it: a transient one as a warning that
   *  passes, any other as a fault that stays until dismissed. */
  report(failure: unknown, key?: string): void {
    const f = (failure ?? {}) as Partial<ErrorReport>;
    const k = key ?? (typeof f.kind === 'string' ? f.kind : String(failure));
    this.failCount = k === this.failKey ? this.failCount + 1 : 1;
    this.failKey = k;
    this.lastError = failure as ErrorReport;
    const transient = f.transient === true;
    // A plain-text rejection (the shell's own refusal) has no message or hint
    // of its own: its text becomes the message.
    const message = typeof f.message === 'string' ? f.message : typeof failure === 'string' ? failure : 'Something went wrong.';
    const hint = typeof f.hint === 'string' ? f.hint : '';
    this.notify(message, hint, transient ? 'warn' : 'fault', !transient);
  }

  clearFailure(): void {
    this.lastError = null;
    this.failKey = null;
    this.failCount = 0;
  }

  notify(
    message: string,
    hint: string,
    tier: NoticeTier,
    persistent = false,
    extra: { phone?: string | null; action?: NoticeAction } = {},
  ): void {
    if (this.mapCovered) return;
    this.#noticeSeq += 1;
    const { phone = null, action } = extra;
    const notice: Notice = { id: this.#noticeSeq, message, hint, tier, persistent, phone, ...(action ? { action } : {}) };
    let next = this.notices.filter((n) => !(n.message === message && n.hint === hint && n.tier === tier));
    next.push(notice);
    while (next.filter((n) => !n.persistent).length > maxPassingNotices) {
      const oldest = next.findIndex((n) => !n.persistent);
      next = next.filter((_, i) => i !== oldest);
    }
    this.notices = next;
    if (!persistent) setTimeout(() => this.dismissNotice(notice.id), noticeLifetimeMs);
  }

  dismissNotice(id: number): void {
    if (this.notices.some((n) => n.id === id)) this.notices = this.notices.filter((n) => n.id !== id);
  }
}

export const appStore = new AppStore();
