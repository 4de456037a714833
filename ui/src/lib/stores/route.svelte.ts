// The route being drawn: waypoints snapped to roads in the background, an
// optional return to the start, and a road plan asked for 80 ms after the
// last change, of which only the newest answer counts.
import { invoke } from '../bridge/bridge';
import type { Completion, Coordinate, RoutedPathDto, RoutePlanDto, TravelMode } from '../bridge/types';
import { pathLength } from '../geo';
import { settingsStore } from './settings.svelte';

export const planDelayMs = 80;

const samePoint = (a: Coordinate | undefined, b: Coordinate) => a !== undefined && a.latitude === b.latitude && a.longitude === b.longitude;

export interface RouteEditorStart {
  mode: TravelMode;
  speedMps: number;
  completion: Completion;
  realism: () => boolean;
}

export class RouteEditor {
  points = $state<Coordinate[]>([]);
  closed = $state(false);
  speedMps = $state(1.4);
  completion = $state<Completion>('stay_at_end');
  routed = $state<RoutedPathDto | null>(null);
  routing = $state(false);
  #mode = $state<TravelMode>('driving');
  #request = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #realism: () => boolean;

  constructor(start: RouteEditorStart) {
    this.#mode = start.mode;
    this.speedMps = start.speedMps;
    this.completion = start.completion;
    this.#realism = start.realism;
  }

  pathPoints = $derived.by((): Coordinate[] =>
    this.closed && this.points.length >= 3 ? [...this.points, this.points[0]] : [...this.points],
  );
  pathGeometry = $derived.by((): Coordinate[] => (this.routed ? this.routed.points : this.pathPoints));
  legs = $derived(this.routed?.legs ?? []);
  pack = $derived(this.routed?.pack ?? null);
  damaged = $derived(this.routed?.damaged_packs ?? []);
  directLegs = $derived(this.legs.filter((l) => l.kind === 'direct').length);
  onRoads = $derived(this.legs.length > 0 && this.directLegs === 0);
  ready = $derived(this.points.length >= 2);
  lengthM = $derived(this.routed ? this.routed.length_m : pathLength(this.pathPoints));
  estimatedSeconds = $derived(this.speedMps > 0 ? this.lengthM / this.speedMps : 0);

  get mode(): TravelMode {
    return this.#mode;
  }

  set mode(value: TravelMode) {
    if (value === this.#mode) return;
    this.#mode = value;
    this.#replan();
  }

  add(coordinate: Coordinate, within: number): void {
    const clicked = { latitude: coordinate.latitude, longitude: coordinate.longitude };
    const index = this.points.length;
    this.points = [...this.points, clicked];
    this.closed = false;
    this.#replan();
    invoke('snap_waypoint', { coordinate: clicked, mode: this.#mode, within }).then(
      (snap) => {
        // Only the same point at the same place: the list may have changed
        // while the answer was on its way.
        if (!snap || !samePoint(this.points[index], clicked)) return;
        const next = [...this.points];
        next[index] = { latitude: snap.coordinate.latitude, longitude: snap.coordinate.longitude };
        this.points = next;
        this.#replan();
      },
      (failure) => console.warn('snap_waypoint failed', failure),
    );
  }

  close(): void {
    if (this.points.length < 3) return;
    this.closed = true;
    this.#replan();
  }

  removeAt(index: number): void {
    if (index < 0 || index >= this.points.length) return;
    this.points = this.points.filter((_, i) => i !== index);
    this.closed = false;
    this.#replan();
  }

  clear(): void {
    this.points = [];
    this.closed = false;
    this.routed = null;
    this.#replan();
  }

  /** The plan that "start_route" plays. */
  plan(): RoutePlanDto {
    return {
      points: this.pathGeometry.map((p) => ({ latitude: p.latitude, longitude: p.longitude })),
      mode: this.#mode,
      speed_mps: this.speedMps,
      completion: this.completion,
      realism: this.#realism(),
      seed: null,
    };
  }

  // Every change makes an answer still on its way stale, also one that would
  // land while the next request waits for its pause.
  #replan(): void {
    this.routed = null;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#request += 1;
    if (this.points.length < 2) {
      this.routing = false;
      return;
    }
    this.routing = true;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.#request_plan();
    }, planDelayMs);
  }

  async #request_plan(): Promise<void> {
    this.#request += 1;
    const mine = this.#request;
    try {
      const routed = await invoke('plan_route', { waypoints: this.pathPoints.map((p) => ({ ...p })), mode: this.#mode });
      if (mine === this.#request) this.routed = routed;
    } catch (failure) {
      if (mine === this.#request) {
        this.routed = null;
        console.warn('plan_route failed', failure);
      }
    }
    if (mine === this.#request) this.routing = false;
  }
}

export const routeEditor = new RouteEditor({
  mode: settingsStore.profile,
  speedMps: settingsStore.profileSpeed,
  completion: settingsStore.completion,
  realism: () => settingsStore.jitter,
});
