// Paces the connection stages on the onboarding's connecting step: each
// stage stays on screen for at least 2.5 s, in order, however fast the link
// really is, and a failure is shown only once the stage on display has had
// its time. At most one timer runs; arming one cancels the one before.
import type { Link } from '../bridge/types';
import { connectionStages } from '../stores/app.svelte';

export const stageDwellMs = 2500;
export const stageLeaveMs = 200;
export const reelStartDelayMs = 420;

export const prefersReducedMotion = () =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export class StageReel {
  index = $state(-1);
  leaving = $state(false);
  done = $state(false);
  failed = $state(-1);
  settled = $state(false);

  #reached = 0;
  #dwelt = false;
  #failPending = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #startDelay: number;
  #leaveTime: number;

  constructor(reducedMotion = prefersReducedMotion()) {
    this.#startDelay = reducedMotion ? 0 : reelStartDelayMs;
    this.#leaveTime = reducedMotion ? 0 : stageLeaveMs;
  }

  start(): void {
    if (this.index !== -1 || this.failed >= 0) return;
    this.#arm(this.#startDelay, () => {
      this.index = 0;
      this.#dwelt = false;
      this.#dwell();
    });
  }

  observe(link: Link): void {
    if (this.failed >= 0 || this.#failPending) return;
    if (link.link === 'connecting') this.#reached = Math.max(this.#reached, connectionStages.indexOf(link.stage));
    else if (link.link === 'ready') this.#reached = 5;
    this.#refresh();
  }

  fail(): void {
    if (this.failed >= 0 || this.#failPending) return;
    this.#failPending = true;
    if (this.#dwelt) this.#showFailure();
  }

  stop(): void {
    this.#cancel();
  }

  reset(): void {
    this.#cancel();
    this.index = -1;
    this.leaving = false;
    this.done = false;
    this.failed = -1;
    this.settled = false;
    this.#reached = 0;
    this.#dwelt = false;
    this.#failPending = false;
  }

  #dwell(): void {
    this.#refresh();
    this.#arm(stageDwellMs, () => {
      this.#dwelt = true;
      if (this.#failPending) this.#showFailure();
      else this.#advance();
    });
  }

  #refresh(): void {
    if (this.index < 0 || this.#failPending) return;
    this.done = this.#reached > this.index;
    this.#advance();
  }

  #advance(): void {
    if (this.failed >= 0 || this.leaving || !this.#dwelt || this.#reached <= this.index) return;
    this.leaving = true;
    this.#arm(this.#leaveTime, () => {
      this.leaving = false;
      if (this.index >= 4) {
        this.settled = true;
        return;
      }
      this.index += 1;
      this.#dwelt = false;
      this.#dwell();
    });
  }

  #showFailure(): void {
    this.#cancel();
    this.#failPending = false;
    this.failed = Math.max(this.index, 0);
    this.index = this.failed;
    this.leaving = false;
    this.done = false;
  }

  #arm(ms: number, fire: () => void): void {
    this.#cancel();
    // Pacing that serves only animation is dropped with reduced motion.
    if (ms <= 0) {
      fire();
      return;
    }
    this.#timer = setTimeout(() => {
      this.#timer = null;
      fire();
    }, ms);
  }

  #cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
