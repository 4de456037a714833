// The first-run tour: which step it is at, where its count starts, and
// whether it is done, kept in local storage so that it never comes back.
import { pageStorage } from './storage';

export const tourKey = 'tovrelanda.tour';
export const tourSteps = ['connect', 'drop', 'callout', 'routes', 'waypoints', 'start', 'settings'] as const;
export type TourStep = (typeof tourSteps)[number];

const isTourStep = (value: unknown): value is TourStep => typeof value === 'string' && (tourSteps as readonly string[]).includes(value);

export class TourStore {
  complete = $state(false);
  step = $state<TourStep>('connect');
  #origin = $state<TourStep>('connect');
  #storage: Storage | null;

  number = $derived(tourSteps.indexOf(this.step) - tourSteps.indexOf(this.#origin) + 1);
  total = $derived(tourSteps.length - tourSteps.indexOf(this.#origin));
  last = $derived(this.number === this.total);

  constructor(storage: Storage | null, search: string) {
    this.#storage = storage;
    const forced = new URLSearchParams(search).get('tour');
    if (forced) {
      if (isTourStep(forced)) this.step = forced;
      return;
    }
    try {
      const text = storage?.getItem(tourKey);
      const record = text ? JSON.parse(text) : null;
      this.complete = !!record && typeof record === 'object' && record.v === 1 && record.complete === true;
    } catch {
      // Unreadable: the tour shows again.
    }
  }

  openAt(step: TourStep): void {
    this.#origin = step;
    this.step = step;
  }

  go(step: TourStep): void {
    this.step = step;
  }

  done(step: TourStep): void {
    if (this.complete || this.step !== step) return;
    const next = tourSteps[tourSteps.indexOf(step) + 1];
    if (next) this.step = next;
    else this.finish();
  }

  finish(): void {
    this.complete = true;
  }

  /** Writes {v: 1, complete} now and whenever `complete` changes. */
  persist(): () => void {
    return $effect.root(() => {
      $effect(() => {
        const text = JSON.stringify({ v: 1, complete: this.complete });
        try {
          this.#storage?.setItem(tourKey, text);
        } catch {
          // Then the tour may show again next time.
        }
      });
    });
  }
}

export const tour = new TourStore(pageStorage(), typeof location !== 'undefined' ? location.search : '');
tour.persist();
