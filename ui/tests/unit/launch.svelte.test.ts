// The launch screen's timeline with an injected clock: when status texts
// show, when it gives up waiting, and when it leaves.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, test, vi } from 'vitest';
import type { ErrorReport } from '../../src/lib/bridge/types';
import LaunchScreen from '../../src/lib/root/LaunchScreen.svelte';

const mapFailed: ErrorReport = { kind: 'map_style_invalid', message: "The map style couldn't be read.", hint: 'Reopen Tovrelanda.', transient: false };

let mounted: Record<string, unknown> | null = null;
afterEach(() => {
  if (mounted) unmount(mounted);
  mounted = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

/** What the screen shows: the fault's kind, else its status text, else "". */
function showing(screen: HTMLElement): string {
  return screen.querySelector('[role=alert] .kind')?.textContent ?? screen.querySelector('.status')?.textContent ?? '';
}

// Each row: what happens at which millisecond after mount, what the screen
// shows just before the last change, and whether it then leaves.
test.each([
  ['ready within 3 s: no text, it leaves', [[2000, 'ready']], '', true],
  ['ready at 5 s: the first text, it leaves', [[5000, 'ready']], 'Working on it…', true],
  ['ready at 6 s: the second text, it leaves', [[6000, 'ready']], 'Almost done…', true],
  ['ready at 12 s, after the time-out notice: it still leaves', [[12000, 'ready']], 'startup_timeout', true],
  ['a failure after the time-out notice: the failure shows and it stays', [[12000, 'error']], 'startup_timeout', false],
  ['ready after a failure: it stays', [[1000, 'error'], [12000, 'ready']], 'map_style_invalid', false],
] as const)('%s', async (_name, changes, before, leaves) => {
  vi.useFakeTimers();
  const props = $state<{ ready: boolean; error: ErrorReport | null; onleft: () => void }>({ ready: false, error: null, onleft: vi.fn() });
  const target = document.createElement('div');
  document.body.append(target);
  mounted = mount(LaunchScreen, { target, props });
  flushSync();
  const screen = target.querySelector('[data-testid=launch]') as HTMLElement;
  let now = 0;
  for (const [i, [at, change]] of changes.entries()) {
    await vi.advanceTimersByTimeAsync(at - now);
    now = at;
    flushSync();
    if (i === changes.length - 1) expect(showing(screen)).toBe(before);
    if (change === 'ready') props.ready = true;
    else props.error = mapFailed;
    flushSync();
  }
  // The leave animation ends on the screen itself (happy-dom plays none).
  screen.dispatchEvent(new Event('animationend'));
  expect(screen.classList.contains('leaving')).toBe(leaves);
  expect(props.onleft).toHaveBeenCalledTimes(leaves ? 1 : 0);
  if (!leaves) expect(showing(screen)).toBe(changes.some(([, c]) => c === 'error') ? 'map_style_invalid' : 'startup_timeout');
});
