// Where this computer was last found, and whether that fix is still fresh.
import type { HereFix } from '../bridge/types';

/** How long a fix counts as fresh after it settled. */
export const freshMs = 10_000;

export class LocateState {
  fix = $state<HereFix | null>(null);
  phase = $state<'idle' | 'locating'>('idle');
  fresh = $state(false);
  #timer: ReturnType<typeof setTimeout> | null = null;

  settle(fix: HereFix): void {
    this.fix = fix;
    this.phase = 'idle';
    this.fresh = true;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.fresh = false;
    }, freshMs);
  }

  abandon(): void {
    this.phase = 'idle';
  }
}

export const locateState = new LocateState();
