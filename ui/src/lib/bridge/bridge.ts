// The page's one way to the backend. Every command, every event and the
// pack-scheme URLs go through here; no component talks to the window's
// interface directly.
//
// The window's interface (injected by the native shell into every page it
// loads, before any page script runs) is `window.__TOVRELANDA__`:
//
//   invoke(command: string, args: object): Promise<unknown>
//       resolves with the command's JSON answer; rejects with the command's
//       ErrorReport object, or with a plain text for the shell's own refusals
//       (unknown command, argument that does not decode).
//   listen(event: string, handler: (record: { event: string; payload: unknown }) => void)
//       : Promise<() => void | Promise<void>>
//       registers for a backend event from any target; resolves with the
//       function that unregisters it.
//   convertFileSrc(path: string, scheme: string): string
//       the URL under which the web view reads `path` through a custom scheme.
//
// Window drag strips carry the attribute `data-tovrelanda-drag-region`; the shell's own
// script turns a press on them into a window drag (double click: zoom).

import type { ArgsOf, CommandName, ResultOf } from './commands';
import type { ErrorReport, EventName, EventPayloads } from './types';

export interface ShellEventRecord {
  event: string;
  payload: unknown;
}

export interface ShellInterface {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (record: ShellEventRecord) => void): Promise<() => void | Promise<void>>;
  convertFileSrc(path: string, scheme: string): string;
}

declare global {
  interface Window {
    __TOVRELANDA__?: ShellInterface;
  }
}

export type Unlisten = () => void | Promise<void>;

export function errorReport(kind: string, message: string, hint: string, transient = false): ErrorReport {
  return { kind, message, hint, transient };
}

export function isErrorReport(value: unknown): value is ErrorReport {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.kind === 'string' && typeof v.message === 'string' && typeof v.hint === 'string';
}

const shell: ShellInterface | undefined = typeof window !== 'undefined' ? window.__TOVRELANDA__ : undefined;

/** Fixed at load: whether the page runs inside the program's window. */
export const inShell = shell !== undefined;

// A production page outside the window has no backend at all. It must say so
// rather than answer from fixtures, which would show a phone that is not there.
export const shellMissing: ErrorReport = errorReport(
  'shell_unavailable',
  "Tovrelanda's window interface is missing.",
  'Open Tovrelanda from its own app, not in a browser. If it repeats, reinstall the app.',
);

type Mock = typeof import('./mock/backend');
// The mock is compiled into dev and test builds only; in the build the program
// embeds `__MOCK__` is false and this import is dropped with everything it
// reaches.
const mockModule: Promise<Mock> | null = __MOCK__ && !inShell ? import('./mock/backend') : null;

function send(command: string, args: Record<string, unknown>): Promise<unknown> {
  if (shell) return shell.invoke(command, args);
  if (mockModule) return mockModule.then((m) => m.mockInvoke(command, args));
  return Promise.reject(shellMissing);
}

/** Calls a backend command. A failure is counted into diagnostics and then
 *  rejected with the very value the backend gave. */
export function invoke<C extends CommandName>(command: C, ...rest: ArgsOf<C> extends Record<string, never> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>]): Promise<ResultOf<C>> {
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  return send(command, args).then(
    (value) => value as ResultOf<C>,
    (rejection: unknown) => {
      reportFailure(command, rejection);
      throw rejection;
    },
  );
}

/** Counts a failed command into the backend's diagnostics by its kind. The
 *  note goes straight out, never through `invoke`, so it is never counted
 *  itself; diagnostics commands are not counted at all. */
export function reportFailure(command: string, rejection: unknown): void {
  if (command.startsWith('diagnostics_')) return;
  const kind =
    typeof rejection === 'object' && rejection !== null && typeof (rejection as { kind?: unknown }).kind === 'string'
      ? (rejection as { kind: string }).kind
      : 'ipc_rejected';
  send('diagnostics_note', { kind }).catch(() => {});
}

/** Opens the desktop's own folder chooser: the chosen folder's path, or null
 *  when the person cancels. Rejects as the shell refuses (a text), or with
 *  `shellMissing` outside the window. */
export function chooseFolder(title: string): Promise<string | null> {
  return send('plugin:dialog|open', { options: { directory: true, multiple: false, title } }).then((value) =>
    typeof value === 'string' && value !== '' ? value : null,
  );
}

/** Hears a backend event; the handler gets the payload alone. */
export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Promise<Unlisten> {
  if (shell) return shell.listen(event, (record) => handler(record.payload as EventPayloads[E]));
  if (mockModule) return mockModule.then((m) => m.mockListen(event, handler as (payload: unknown) => void));
  return Promise.reject(shellMissing);
}

const windowErrorLimit = 20;
let windowErrors = 0;
let watching = false;

/** Counts uncaught errors of the page into diagnostics, at most 20 a page
 *  load; nothing about the error itself leaves the page. */
export function watchWindowErrors(): void {
  if (!shell || watching) return;
  watching = true;
  const note = () => {
    if (windowErrors >= windowErrorLimit) return;
    windowErrors += 1;
    send('diagnostics_note', { kind: 'webview_error' }).catch(() => {});
  };
  window.addEventListener('error', note);
  window.addEventListener('unhandledrejection', note);
}

/** The URL under which the web view reads a map archive through the "pack"
 *  scheme. */
export function packUrl(name: string): string {
  if (shell) return shell.convertFileSrc(name, 'pack');
  return `pack://localhost/${encodeURIComponent(name)}`;
}
