import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { freshModules, installFakeShell, settle, type FakeShell } from './fakeShell';

let shell: FakeShell;
let bridge: typeof import('../../src/lib/bridge/bridge');

beforeEach(async () => {
  shell = installFakeShell();
  bridge = await freshModules(() => import('../../src/lib/bridge/bridge'));
});

afterEach(() => {
  delete (window as unknown as { __TOVRELANDA__?: unknown }).__TOVRELANDA__;
});

const notes = () => shell.calls.filter((c) => c.command === 'diagnostics_note').map((c) => c.args.kind);

describe('failure notes', () => {
  test.each([
    ['a report', { kind: 'device_gone', message: 'm', hint: 'h', transient: true }, 'device_gone'],
    ['a plain text', 'invalid args', 'ipc_rejected'],
    ['null', null, 'ipc_rejected'],
    ['an object without a text kind', { kind: 7 }, 'ipc_rejected'],
  ])('%s is noted and reaches the caller unchanged', async (_name, rejection, kind) => {
    shell.answers.set('session_open', () => {
      throw rejection;
    });
    await expect(bridge.invoke('session_open', { udid: 'x' })).rejects.toBe(rejection);
    await settle();
    expect(notes()).toEqual([kind]);
  });

  test('a failing diagnostics command sends no note', async () => {
    shell.answers.set('diagnostics_status', () => {
      throw { kind: 'diagnostics_unavailable', message: 'm', hint: 'h', transient: false };
    });
    await expect(bridge.invoke('diagnostics_status')).rejects.toBeTruthy();
    await settle();
    expect(notes()).toEqual([]);
  });

  test('a failing note is not noted again', async () => {
    shell.answers.set('diagnostics_note', () => {
      throw 'no';
    });
    shell.answers.set('reset', () => {
      throw 'refused';
    });
    await expect(bridge.invoke('reset', { udid: null })).rejects.toBe('refused');
    await settle();
    expect(notes()).toEqual(['ipc_rejected']);
  });

  test('window errors send at most 20 notes a page load', async () => {
    bridge.watchWindowErrors();
    bridge.watchWindowErrors();
    for (let i = 0; i < 25; i += 1) window.dispatchEvent(new Event(i % 2 ? 'error' : 'unhandledrejection'));
    await settle();
    expect(notes()).toEqual(Array(20).fill('webview_error'));
  });
});

test('listen hands the handler the payload alone', async () => {
  const seen: unknown[] = [];
  const unlisten = await bridge.listen('ddi://progress', (p) => seen.push(p));
  shell.emit('ddi://progress', 38);
  await unlisten();
  shell.emit('ddi://progress', 52);
  expect(seen).toEqual([38]);
});

test('pack URLs come from the window', () => {
  expect(bridge.packUrl('/data/packs/a b.pmtiles')).toBe('pack://localhost/%2Fdata%2Fpacks%2Fa%20b.pmtiles');
});
