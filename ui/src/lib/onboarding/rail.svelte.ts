// The shared slide index of the walkthrough's list and screenshot rail,
// with its automatic advance and drag rules.
export const railAutoplayMs = 5000;
export const dragThresholdPx = 56;
export const dragThresholdShare = 0.18;

export class RailState {
  index = $state(0);
  auto = $state(true);
  hovered = $state(false);
  dragging = $state(false);
  offset = $state(0);
  readonly count: number;
  #start = 0;
  #width = 1;

  constructor(count: number) {
    this.count = count;
  }

  /** Runs the automatic advance while it may; answers its stopper. */
  autoplay(): () => void {
    const timer = setInterval(() => {
      if (this.auto && !this.hovered && !this.dragging && this.count >= 2) this.index = (this.index + 1) % this.count;
    }, railAutoplayMs);
    return () => clearInterval(timer);
  }

  /** A move the user made: no wrap-around; a real move stops the advance. */
  moveTo(i: number): void {
    const next = Math.min(this.count - 1, Math.max(0, i));
    if (next === this.index) return;
    this.index = next;
    this.auto = false;
  }

  pick(i: number): void {
    this.auto = false;
    this.moveTo(i);
  }

  press(x: number, width: number): boolean {
    if (this.count < 2) return false;
    this.dragging = true;
    this.#start = x;
    this.#width = width || 1;
    this.offset = 0;
    return true;
  }

  drag(x: number): void {
    if (this.dragging) this.offset = x - this.#start;
  }

  release(): void {
    if (!this.dragging) return;
    const distance = this.offset;
    this.dragging = false;
    this.offset = 0;
    if (Math.abs(distance) >= Math.min(dragThresholdPx, dragThresholdShare * this.#width)) {
      this.moveTo(distance < 0 ? this.index + 1 : this.index - 1);
    }
  }
}
