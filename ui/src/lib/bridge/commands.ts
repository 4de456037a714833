// Every backend command the page calls, with its argument object and answer.
// The bridge accepts no other names, so a typo is a type error, not a
// rejection at run time.
import type {
  ConfigDto,
  Coordinate,
  DdiDto,
  DeviceDto,
  DeviceListDto,
  DiagnosticsStatusDto,
  HereFix,
  MapSourceDto,
  PlaceDto,
  RoutedPathDto,
  RoutePlanDto,
  SessionEnvelope,
  SnapDto,
  Surface,
  TravelMode,
  UpdateStatus,
} from './types';

type None = Record<string, never>;

export interface Commands {
  host_platform: { args: None; result: string };
  app_version: { args: None; result: string };
  licenses_text: { args: None; result: string };
  packs_dir: { args: None; result: string };
  ddi_path: { args: None; result: DdiDto };
  ddi_import: { args: { path: string }; result: DdiDto };
  update_status: { args: None; result: UpdateStatus };
  update_check_now: { args: None; result: UpdateStatus };
  feedback_send: {
    args: { message: string; device: DeviceDto | null; fault: string | null };
    result: 'sent' | 'copied' | 'refused' | 'limited';
  };
  devices_list: { args: None; result: DeviceListDto };
  devices_watching: { args: None; result: boolean };
  devices_watch_start: { args: None; result: void };
  device_known: { args: { udid: string }; result: boolean };
  session_snapshot: { args: None; result: SessionEnvelope[] };
  session_open: { args: { udid: string }; result: SessionEnvelope };
  session_close: { args: { udid: string | null }; result: SessionEnvelope[] };
  set_location: { args: { at: Coordinate }; result: void };
  start_route: { args: { plan: RoutePlanDto }; result: void };
  deactivate: { args: None; result: void };
  resume: { args: None; result: void };
  reconnect: { args: { udid: string | null }; result: void };
  reset: { args: { udid: string | null }; result: void };
  config_get: { args: None; result: ConfigDto };
  config_set: { args: { config: ConfigDto }; result: ConfigDto };
  developer_mode_reveal: { args: { udid: string }; result: void };
  diagnostics_status: { args: None; result: DiagnosticsStatusDto };
  diagnostics_set_enabled: { args: { enabled: boolean }; result: DiagnosticsStatusDto };
  diagnostics_notice_seen: { args: None; result: DiagnosticsStatusDto };
  diagnostics_note: { args: { kind: string }; result: void };
  diagnostics_surface: { args: { surface: Surface }; result: void };
  copy_support_details: { args: { kind: string; message: string; device: DeviceDto | null }; result: void };
  open_support: { args: { code: string }; result: void };
  open_link: { args: { name: string }; result: void };
  map_source: { args: None; result: MapSourceDto };
  map_near: { args: None; result: { latitude: number; longitude: number; precision: 'city' | 'country' } | null };
  places_search: {
    args: { query: string; bias?: Coordinate | null; bounds?: [number, number, number, number] | null; zoom?: number | null };
    result: PlaceDto[];
  };
  places_reverse: { args: { at: Coordinate }; result: string | null };
  here_locate: { args: None; result: HereFix };
  snap_waypoint: { args: { coordinate: Coordinate; mode: TravelMode; within?: number | null }; result: SnapDto | null };
  plan_route: { args: { waypoints: Coordinate[]; mode: TravelMode }; result: RoutedPathDto };
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]['args'];
export type ResultOf<C extends CommandName> = Commands[C]['result'];
