// Fixed data of the browser mock backend: two iPhones, a town with its road
// pack box, a six-point driving route and the failure reports of the mock's
// scenarios. Nothing here is real.
import { errorReport } from '../bridge';
import type { Coordinate, DeviceDto, DiagnosticsStatusDto, PlaceDto } from '../types';

export const firstPhone: DeviceDto = {
  udid: '00008110-001A2B3C4D5E801E',
  name: 'Test iPhone',
  model: 'iPhone 15',
  ios: '17.5',
  transport: 'usb',
  supported: true,
  unavailable: null,
};

export const secondPhone: DeviceDto = {
  udid: '00008120-0009F1E2D3C4B02E',
  name: 'Second iPhone',
  model: 'iPhone 14 Pro',
  ios: '18.1',
  transport: 'usb',
  supported: true,
  unavailable: null,
};

export const fixtureTown = 'Edwardsville';
export const fixturePoint: Coordinate = { latitude: 38.81144, longitude: -89.95316 };

/** The box that the fixture road pack covers: [west, south, east, north]. */
export const packBox: [number, number, number, number] = [-90.02, 38.76, -89.9, 38.86];
export const packName = 'Edwardsville';
export const packAttribution = '© OpenStreetMap contributors';

/** The six corners of the fixture route, driven at 11.2 m/s over 4,200 m. */
export const routePoints: Coordinate[] = [
  { latitude: 38.80312, longitude: -89.96534 },
  { latitude: 38.80615, longitude: -89.96102 },
  { latitude: 38.80871, longitude: -89.95688 },
  { latitude: 38.81144, longitude: -89.95316 },
  { latitude: 38.81436, longitude: -89.94857 },
  { latitude: 38.81662, longitude: -89.93001 },
];
export const routeLength = 4200;
export const routeSpeed = 11.2;

export const places: Omit<PlaceDto, 'distance_metres'>[] = [
  {
    label: '118 North Main Street',
    detail: `${fixtureTown}, Illinois 62025`,
    coordinate: { latitude: 38.81236, longitude: -89.95391 },
    kind: 'address',
  },
  {
    label: `${fixtureTown} Public Library`,
    detail: `112 South Kansas Street, ${fixtureTown}, Illinois 62025`,
    coordinate: { latitude: 38.81067, longitude: -89.95435 },
    kind: 'place',
  },
  {
    label: fixtureTown,
    detail: 'Madison County, Illinois',
    coordinate: { latitude: 38.81144, longitude: -89.95316 },
    kind: 'locality',
  },
];
export const markupAttribution =
  '<img src="x" onerror="window.__attributionRan = true">© <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors &amp; friends';
export const reverseLabel = `201 Hillsboro Avenue, ${fixtureTown}`;

export const reports = {
  retrying: errorReport('tunnel_failed', 'lost the connection to the device', 'Reconnect the cable. Try a different port or cable if it repeats.', true),
  connectFailed: errorReport('tunnel_failed', 'The connection to your iPhone stopped.', 'Unplug the cable, plug it back in, then press Connect.'),
  deviceGone: errorReport('device_gone', 'That iPhone is no longer connected.', 'Reconnect the cable.', true),
  devmodeDisabled: errorReport(
    'devmode_disabled',
    "Your iPhone doesn't have Developer Mode enabled.",
    'Go to Settings > Privacy & Security > Developer Mode and turn it on. Your iPhone will restart. Unlock it, tap Turn On, then connect again.',
  ),
  ddiUnreadable: errorReport(
    'ddi_unreadable',
    "The developer disk image at /home/user/.local/share/tovrelanda/ddi/3f9a61c0 couldn't be read: BuildManifest.plist is missing",
    "Use Choose a folder… in device setup or on the Device page of Tovrelanda's settings to pick a folder that holds a complete disk image, or point TOVRELANDA_DDI at one.",
  ),
  ddiImportInvalid: errorReport(
    'ddi_import_invalid',
    "The selected developer disk image path isn't absolute.",
    'Choose the folder that contains the Restore folder.',
  ),
  unsupportedIos: errorReport('unsupported_ios', 'iOS 17.2 is below the iOS 17.4 this app needs.', 'Update your iPhone to a supported iOS version.'),
  lockedScenario: errorReport('device_locked', 'device is locked; unlock it and try again', 'Unlock your iPhone with your passcode.'),
  lockedReveal: errorReport('device_locked', 'The iPhone is locked.', 'Unlock your iPhone with your passcode.'),
  lockedReset: errorReport('device_locked', 'Your iPhone is locked.', 'Unlock your iPhone with your passcode.'),
  muxd: errorReport(
    'muxd_unavailable',
    "The iPhone connection service (usbmuxd) isn't running or can't be reached.",
    'Install the usbmuxd package and plug in your iPhone: the service starts when a phone is connected. Or set USBMUXD_SOCKET_ADDRESS to another multiplexer. If usbmuxd is already running, check that your user may read and write /var/run/usbmuxd.',
  ),
  notPaired: errorReport(
    'not_paired',
    'device is not paired; accept the Trust prompt and enter your passcode',
    'Unplug and replug the cable, then tap Trust and enter your passcode.',
  ),
  ddiDownloadFailed: errorReport(
    'ddi_download_failed',
    "The developer disk image couldn't be downloaded.",
    "Check this computer's internet connection and free disk space, then try again.",
  ),
  sessionClosed: errorReport('session_closed', 'The device session stopped.', 'Reconnect the device.'),
  feedbackShort: errorReport('feedback_too_short', "There isn't enough here to act on.", 'Add a little more about what happened.'),
  routeUnavailable: errorReport('route_unavailable', "The route couldn't be started.", 'Check the waypoints, then press Start again.'),
  mapConfig: errorReport('map_config_invalid', 'The map configuration could not be read.', 'Fix map.json or remove the override, then reopen Tovrelanda.'),
  mapTiles: errorReport('map_tiles_unreachable', 'Online map tiles could not be loaded.', 'Check your connection. Local map packs will keep working.', true),
  mapPack: errorReport('map_pack_unreadable', 'A local map pack could not be read.', 'Reinstall the pack, then reopen Tovrelanda.'),
  mapStyle: errorReport('map_style_invalid', 'The map style could not be rendered.', 'Reopen Tovrelanda. If it repeats, install the latest version.'),
  mapGl: errorReport('map_gl_unavailable', 'The map could not start because WebGL is unavailable.', "Update the computer's graphics drivers, then reopen Tovrelanda."),
  mapGlLost: errorReport('map_gl_lost', 'The map lost its graphics context.', 'The map will recover automatically. If it stays blank, reopen the window.', true),
  geocoder: errorReport('geocoder_unavailable', 'Address search is unavailable right now.', 'Check your internet connection and try again.', true),
  updateOffline: errorReport(
    'update_check_failed',
    "Couldn't check for updates: the server could not be reached",
    'This retries on its own. Check again once the machine is online.',
    true,
  ),
  locationDenied: errorReport(
    'location_denied',
    "Tovrelanda is not allowed to use this computer's location.",
    "Allow Tovrelanda in your desktop's location privacy settings, or in GeoClue's configuration (/etc/geoclue/geoclue.conf), then try again.",
  ),
  locationDisabled: errorReport(
    'location_disabled',
    'Location Services are turned off on this computer.',
    "Turn on Location Services in your desktop's privacy settings, then try again.",
  ),
  locationUnavailable: errorReport(
    'location_unavailable',
    'This computer could not work out where it is.',
    'Connect to Wi-Fi, or move somewhere with a network in range, and try again.',
    true,
  ),
  packCorrupt: errorReport('pack_corrupt', 'The installed road pack is corrupt.', 'Download the region again, then retry the route.'),
  packChecksum: errorReport('pack_checksum', 'pack body failed its checksum', 'Download the region again. Its checksum did not match.'),
  packTruncated: errorReport('pack_truncated', 'pack is truncated', 'Download the region again. The saved file is incomplete.'),
  // The backend's words for a map server that did not answer, and for
  // archives it left out.
  mapUnreachable: errorReport(
    'map_tiles_unreachable',
    "The online map at tiles.example.invalid couldn't be reached.",
    'Check your connection, then reopen Tovrelanda. Map packs in the packs folder keep working.',
    true,
  ),
  mapDamaged: errorReport(
    'map_pack_unreadable',
    "The map pack half.pmtiles couldn't be read, so it was left out (the archive's header is damaged: tile data outside the file).",
    'Replace or remove the file in the packs folder, then reopen Tovrelanda.',
  ),
};

/** The packs folder the mock names, and its one map pack over the fixture
 *  road pack's box. Its tiles start at zoom 14, so that a view of the whole
 *  box asks the "pack" scheme (which a browser does not have) for none. */
export const packsFolder = '/home/user/.local/share/tovrelanda/packs';
/** With "folder=unopenable": a packs folder under a long path that the
 *  desktop has no file manager for, so opening it is refused. */
export const unopenableFolder = '/home/a.user.with.a.rather.long.name/.local/share/app.tovrelanda.Tovrelanda/packs';
export const packsFolderUnavailable = errorReport(
  'packs_folder_unavailable',
  `The packs folder ${unopenableFolder} couldn't be opened.`,
  'Open the folder in your file manager and drop the .pmtiles or .mgraph file there.',
);
export const mapPack = {
  name: 'edwardsville',
  schema: 'openmaptiles',
  archive: `${packsFolder}/edwardsville.pmtiles`,
  min_zoom: 14,
  max_zoom: 14,
  bounds: packBox,
  center: null,
  attribution: '© OpenMapTiles © OpenStreetMap contributors',
};

/** A report in the backend's own format, as the diagnostics status shows the
 *  last one sent. */
export function fixtureLastReport(sentAt: number): string {
  return JSON.stringify(
    {
      v: 1,
      kind: 'tunnel_failed',
      surface: 'app',
      app_version: '0.3.5',
      os: 'linux',
      phone: { model: 'iPhone 15', ios: '17.5' },
      step: 'tunnel',
      message: 'The connection to your iPhone dropped.',
      signature: '6c1f0e2a9b7d4c35',
      at: sentAt,
    },
    null,
    2,
  );
}

export function diagnosticsFixture(flag: string | null, now: number): DiagnosticsStatusDto {
  const sent = flag === 'sent';
  return {
    enabled: flag !== 'off',
    notice_seen: flag !== 'new',
    pending: sent ? 1 : 0,
    last_report: sent ? fixtureLastReport(now - 3600) : null,
    last_report_at: sent ? now - 3600 : null,
    last_counts: null,
    last_counts_at: null,
  };
}

export function licensesFixture(): string {
  const rows: string[] = [];
  for (let n = 1; n <= 60; n += 1) rows.push(`| example-package-${n} | 1.0.${n - 1} | MIT | Desktop application |`);
  return [
    '# Open source licenses',
    '',
    'Placeholder notice of the development build; the program carries the real one.',
    '',
    '## Packages',
    '',
    '| Package | Version | License | Used in |',
    '|---|---|---|---|',
    ...rows,
    '',
  ].join('\n');
}

/** Where the mock's cache keeps an imported disk image. */
export const importedDdi = '/home/user/.local/share/app.tovrelanda.Tovrelanda/ddi/5be04f1d';
/** The build the imported image holds. */
export const importedBuild = '21E219';

/** The import's refusal of a folder without a build manifest. */
export function ddiFolderUnreadable(folder: string) {
  return errorReport(
    'ddi_unreadable',
    `The folder ${folder} holds no Restore/BuildManifest.plist.`,
    'Choose a folder that holds Restore/BuildManifest.plist and the image and trust cache it names.',
  );
}
