// Onboarding progress, kept in local storage. The root layout shows the
// overlay only while onboarding is active and overridden (restarted from the
// device panel, or forced by the page's "onboarding" query flag).
import type { ErrorReport } from '../bridge/types';
import { pageStorage } from './storage';

export const onboardingKey = 'tovrelanda.onboarding';
export const supportThreshold = 3;

export const onboardingSteps = ['welcome', 'plug', 'waiting', 'connecting', 'devmode_walkthrough', 'ddi_missing', 'unsupported'] as const;
export type OnboardingStep = (typeof onboardingSteps)[number];

export const backSteps: Record<OnboardingStep, OnboardingStep | null> = {
  welcome: null,
  plug: 'welcome',
  waiting: 'plug',
  connecting: 'waiting',
  devmode_walkthrough: 'waiting',
  ddi_missing: 'waiting',
  unsupported: 'waiting',
};

const isStep = (value: unknown): value is OnboardingStep => typeof value === 'string' && (onboardingSteps as readonly string[]).includes(value);

export class OnboardingStore {
  complete = $state(false);
  step = $state<OnboardingStep>('welcome');
  attempts = $state(0);
  udid = $state<string | null>(null);
  revealError = $state<ErrorReport | null>(null);
  /** The words of a disk image imported during this setup; not persisted. */
  imported = $state<string | null>(null);
  /** Fixed when the store is built: the page address forces onboarding. */
  forced = false;
  #restarted = $state(false);
  #storage: Storage | null;

  active = $derived(!this.complete);
  overridden = $derived(this.forced || this.#restarted);
  leavable = $derived(this.overridden);
  backFrom = $derived(backSteps[this.step]);
  needsSupport = $derived(this.attempts >= supportThreshold);

  constructor(storage: Storage | null, search: string) {
    this.#storage = storage;
    try {
      const text = storage?.getItem(onboardingKey);
      const record = text ? JSON.parse(text) : null;
      if (record && typeof record === 'object' && record.v === 1) {
        this.complete = record.complete === true;
        this.step = isStep(record.step) ? record.step : 'welcome';
        this.attempts = typeof record.attempts === 'number' && record.attempts >= 0 ? Math.floor(record.attempts) : 0;
      }
    } catch {
      // An unreadable record starts onboarding afresh.
    }
    const params = new URLSearchParams(search);
    const forcedStep = params.get('onboarding');
    this.forced = !!forcedStep;
    if (forcedStep) {
      this.complete = false;
      if (isStep(forcedStep)) this.step = forcedStep;
      const attempts = Number(params.get('attempts'));
      if (params.has('attempts') && Number.isFinite(attempts) && attempts > 0) this.attempts = Math.floor(attempts);
    }
  }

  restart(udid: string | null = null): void {
    this.#restarted = true;
    this.complete = false;
    this.step = 'welcome';
    this.attempts = 0;
    this.udid = udid;
    this.imported = null;
  }

  go(step: OnboardingStep): void {
    this.step = step;
  }

  back(): void {
    const target = backSteps[this.step];
    if (target) this.step = target;
  }

  failed(): void {
    this.attempts += 1;
  }

  finish(): void {
    this.complete = true;
    this.#restarted = false;
  }

  snapshot() {
    return { v: 1, complete: this.complete, step: this.step, attempts: this.attempts };
  }

  persist(): () => void {
    return $effect.root(() => {
      $effect(() => {
        const text = JSON.stringify(this.snapshot());
        try {
          this.#storage?.setItem(onboardingKey, text);
        } catch {
          // Progress then lasts for this page only.
        }
      });
    });
  }
}

export const onboarding = new OnboardingStore(pageStorage(), typeof location !== 'undefined' ? location.search : '');
onboarding.persist();
