// Paces the connection stages on the onboarding's connecting step: each
// stage stays on screen for at least 2.5 s, in order, however fast the link
// really is. A failure is shown on the stage it belongs to: the stages the
// link got past before it are still shown passing, each for its time, and
// the failing one is marked once it has had its own. At most one timer runs;
// arming one cancels the one before.
import type { Link, Stage } from '../bridge/types';
import { connectionStages } from '../stores/app.svelte';

// Failure kinds that name the stage they come from.
const stagePrefixes: [string, Stage][] = [
  ['devmode_', 'developer_mode'],
  ['ddi_', 'disk_image'],
  ['tunnel_', 'tunnel'],
];

/** The stage a failure of this kind belongs to, when its kind says so. */
export function stageOfFailure(kind: string): Stage | null {
  return stagePrefixes.find(([prefix]) => kind.startsWith(prefix))?.[1] ?? null;
}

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
  // The stage the pending failure is shown on.
  #failAt = 0;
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

  /** The link failed at `stage`; without one, at the stage it last reached. */
  fail(stage: Stage | null = null): void {
    if (this.failed >= 0 || this.#failPending) return;
    this.#failPending = true;
    this.#failAt = stage === null ? Math.min(this.#reached, 4) : connectionStages.indexOf(stage);
    // The stages before the failing one were passed.
    this.#reached = Math.max(this.#reached, this.#failAt);
    if (this.index < 0) return;
    if (this.#dwelt && this.index >= this.#failAt) this.#showFailure();
    else this.#refresh();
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
    this.#failAt = 0;
  }

  #dwell(): void {
    this.#refresh();
    this.#arm(stageDwellMs, () => {
      this.#dwelt = true;
      if (this.#failPending && this.index >= this.#failAt) this.#showFailure();
      else this.#advance();
    });
  }

  #refresh(): void {
    if (this.index < 0) return;
    if (this.#failPending && this.index >= this.#failAt) {
      this.done = false;
      return;
    }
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
    this.failed = Math.min(Math.max(this.index, 0), this.#failAt);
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
