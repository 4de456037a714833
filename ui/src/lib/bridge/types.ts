// The JSON shapes the backend sends and receives, as the page reads them.

export interface ErrorReport {
  kind: string;
  message: string;
  hint: string;
  transient: boolean;
}

export interface Coordinate {
  latitude: number;
  longitude: number;
}

export type Stage = 'developer_mode' | 'disk_image' | 'tunnel' | 'dvt' | 'location';

export type Link =
  | { link: 'connecting'; stage: Stage }
  | { link: 'ready' }
  | { link: 'retrying'; attempt: number; of: number; reason: ErrorReport }
  | { link: 'fault'; reason: ErrorReport }
  | { link: 'blocked'; reason: ErrorReport }
  | { link: 'closed' };

export type TravelMode = 'walking' | 'cycling' | 'driving';
export type Completion = 'stay_at_end' | 'reset_location' | 'ping_pong' | 'loop';

export interface Fix {
  coordinate: Coordinate;
  speed_mps: number;
  bearing_deg: number;
  progress: number;
  distance_travelled_m: number;
}

export interface RouteSource {
  fix: Fix;
  elapsed_secs: number;
  mode: TravelMode;
  completion: Completion;
  length_m: number;
  remaining_secs: number;
  finished: boolean;
}

export type LiveSource =
  | { source: 'idle' }
  | { source: 'quick'; coordinate: Coordinate }
  | ({ source: 'route' } & RouteSource);

export interface SessionState {
  link: Link;
  live: LiveSource;
  suspended: RouteSource | null;
}

export interface SessionEnvelope {
  attached: boolean;
  udid: string | null;
  epoch: number;
  state: SessionState | null;
}

export type UnavailableKind =
  | 'locked'
  | 'not_trusted'
  | 'trust_pending'
  | 'unsupported_ios'
  | 'network_only'
  | 'unreadable';

export interface DeviceDto {
  udid: string;
  name: string;
  model: string;
  ios: string;
  transport: 'usb' | 'network';
  supported: boolean;
  unavailable: { kind: UnavailableKind; hint: string } | null;
}

export interface DeviceListDto {
  devices: DeviceDto[];
  error: ErrorReport | null;
}

export interface ConfigDto {
  attempts_before_fault: number;
  tick_ms: number;
  clear_on_connect: boolean;
  clear_on_quit: boolean;
}

export interface DdiDto {
  path: string | null;
  reason: ErrorReport | null;
  /** The build an import put in the cache; null in other answers. */
  build: string | null;
}

export interface DiagnosticsStatusDto {
  enabled: boolean;
  notice_seen: boolean;
  pending: number;
  last_report: string | null;
  last_report_at: number | null;
  last_counts: string | null;
  last_counts_at: number | null;
}

export interface UpdateStatus {
  state: 'idle' | 'checking' | 'downloading' | 'ready' | 'failed';
  trigger: 'background' | 'manual';
  version: string | null;
  notes: string | null;
  downloaded: number;
  total: number | null;
  checked_at: number | null;
  reason: ErrorReport | null;
}

export interface PackDownload {
  state: 'downloading' | 'failed';
  name: string;
  slug: string;
  bytes: number;
  reason: ErrorReport | null;
}

export interface RoutePlanDto {
  points: Coordinate[];
  mode: TravelMode;
  speed_mps: number;
  completion: Completion;
  realism: boolean;
  seed: number | null;
}

export interface PackDto {
  name: string;
  schema: string;
  archive: string;
  min_zoom: number;
  max_zoom: number;
  bounds: [number, number, number, number] | null;
  center: [number, number, number] | null;
  attribution: string;
}

export interface MapSourceDto {
  kind: string;
  schema: string;
  name: string | null;
  packs: PackDto[];
  archive: string | null;
  tiles: string[];
  glyphs: string | null;
  sprite: string | null;
  min_zoom: number;
  max_zoom: number;
  tile_size: number;
  attribution: string;
  bounds: [number, number, number, number] | null;
  center: [number, number, number] | null;
  degraded: ErrorReport | null;
  overview: PackDto | null;
}

export interface PlaceDto {
  label: string;
  detail: string;
  coordinate: Coordinate;
  kind: 'address' | 'place' | 'locality' | 'coordinate';
  distance_metres: number | null;
}

export interface HereFix {
  coordinate: Coordinate;
  accuracy_m: number;
  source: 'desktop';
}

export interface SnapDto {
  coordinate: Coordinate;
  offset_m: number;
}

export interface RoutedLeg {
  from: number;
  to: number;
  length_m: number;
  kind: 'routed' | 'direct';
  reason?: 'no_pack' | 'no_road_nearby' | 'no_path_found';
}

/** A road pack file the plan could not read, and the pack error's report. */
export interface DamagedPack {
  file: string;
  reason: ErrorReport;
}

export interface RoutedPathDto {
  points: Coordinate[];
  legs: RoutedLeg[];
  length_m: number;
  pack: string | null;
  attribution: string | null;
  damaged_packs: DamagedPack[];
}

export type Surface = 'launch' | 'onboarding' | 'app';

// Payloads of the five backend events, by event name.
export interface EventPayloads {
  'session://state': SessionEnvelope;
  'devices://changed': DeviceListDto;
  'packs://download': PackDownload;
  'ddi://progress': number | null;
  'update://state': UpdateStatus;
}
export type EventName = keyof EventPayloads;
