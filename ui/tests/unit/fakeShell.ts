// A stand-in for the window's interface, installed before the bridge loads.
import { vi } from 'vitest';
import type { ShellEventRecord, ShellInterface } from '../../src/lib/bridge/bridge';

export interface FakeShell extends ShellInterface {
  calls: { command: string; args: Record<string, unknown> }[];
  answers: Map<string, (args: Record<string, unknown>) => unknown>;
  emit(event: string, payload: unknown): void;
}

export function installFakeShell(): FakeShell {
  const handlers = new Map<string, Set<(r: ShellEventRecord) => void>>();
  const shell: FakeShell = {
    calls: [],
    answers: new Map(),
    invoke(command, args) {
      shell.calls.push({ command, args });
      const answer = shell.answers.get(command);
      if (!answer) return Promise.resolve(null);
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => {
        handlers.get(event)!.delete(handler);
      });
    },
    convertFileSrc(path, scheme) {
      return `${scheme}://localhost/${encodeURIComponent(path)}`;
    },
    emit(event, payload) {
      for (const h of handlers.get(event) ?? []) h({ event, payload });
    },
  };
  (window as unknown as { __TOVRELANDA__: FakeShell }).__TOVRELANDA__ = shell;
  return shell;
}

export async function freshModules<T>(load: () => Promise<T>): Promise<T> {
  vi.resetModules();
  return load();
}

export const settle = () => new Promise((r) => setTimeout(r, 0));
