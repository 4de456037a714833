// Which documentation page fits a failure: by the command that failed, else
// by the failure's kind.
import { docsSite } from '../settings/links';

export type DocsLink = 'docs_connection' | 'docs_routes' | 'docs_home';

export const docsPaths: Record<DocsLink, string> = {
  docs_connection: '/troubleshooting/connection',
  docs_routes: '/troubleshooting/routes',
  docs_home: '/',
};

export const connectionCommands = ['session_open', 'session_close', 'reconnect', 'reset', 'developer_mode_reveal'];
export const locationCommands = ['set_location', 'start_route', 'deactivate', 'resume', 'here_locate'];
export const connectionKinds = [
  'muxd_unavailable',
  'no_device',
  'device_gone',
  'not_paired',
  'device_locked',
  'unsupported_ios',
  'device_error',
  'session_closed',
];
const connectionPrefixes = ['devmode_', 'ddi_', 'tunnel_', 'apple_devices_'];
const routeKinds = ['invalid_coordinate'];
const routePrefixes = ['pack_', 'route_'];

export function docsLinkFor(key: string | null, kind: string | null): DocsLink {
  if (key !== null) {
    if (connectionCommands.includes(key)) return 'docs_connection';
    if (locationCommands.includes(key)) return 'docs_routes';
  }
  if (kind !== null) {
    if (connectionKinds.includes(kind) || connectionPrefixes.some((p) => kind.startsWith(p))) return 'docs_connection';
    if (routeKinds.includes(kind) || routePrefixes.some((p) => kind.startsWith(p))) return 'docs_routes';
  }
  return 'docs_home';
}

export function docsUrl(name: DocsLink): string {
  return docsSite.replace(/\/+$/, '') + docsPaths[name];
}
