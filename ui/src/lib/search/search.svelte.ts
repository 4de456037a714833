// What the search box knows: the typed text, the places on show, a small
// cache of answers and the places chosen most recently. Every input, choice
// and request raises one number; an answer lands only while its number is
// the newest, so a slow answer to "caf" never replaces the list for "cafe".
import { errorReport, invoke, isErrorReport } from '../bridge/bridge';
import type { Coordinate, ErrorReport, PlaceDto } from '../bridge/types';
import { readJson, writeJson } from '../stores/storage';
import { capQuery, coordinateRefusal } from './query';

export const recentKey = 'tovrelanda.recent-places';
export const minQuery = 2;
export const searchDelayMs = 120;
export const closeDelayMs = 120;
export const cacheSize = 30;
export const recentSize = 6;

export interface SearchContext {
  bias: Coordinate | null;
  bounds: [number, number, number, number] | null;
  zoom: number | null;
}

export const noContext: SearchContext = { bias: null, bounds: null, zoom: null };

/** What the panel says when the search fails without a report of its own
 *  (the shell's plain text is for the log, not for people). */
export const searchBroke = errorReport('search_failed', 'Address search is unavailable right now.', 'Try again in a moment.');

export const normalise = (text: string) => text.trim().toLocaleLowerCase();

/** One cache entry serves a map centre moved by less than about a
 *  kilometre at the same whole zoom. */
export function cacheKey(normalised: string, context: SearchContext): string {
  if (!context.bias) return `${normalised}|world`;
  const zoom = Math.round(context.zoom ?? 12);
  return `${normalised}|${context.bias.latitude.toFixed(2)},${context.bias.longitude.toFixed(2)},${zoom}`;
}

const samePlace = (a: PlaceDto, b: PlaceDto) =>
  a.label === b.label && a.detail === b.detail && a.coordinate.latitude === b.coordinate.latitude && a.coordinate.longitude === b.coordinate.longitude;

/** The tag at the right of an option: a distance when the place has one,
 *  else its kind. */
export function placeTag(place: PlaceDto, distance: (metres: number) => string): string {
  if (typeof place.distance_metres === 'number') return distance(place.distance_metres);
  if (place.kind === 'locality') return 'Area';
  if (place.kind === 'place') return 'Place';
  return 'Address';
}

function readRecent(): PlaceDto[] {
  const stored = readJson(recentKey);
  return Array.isArray(stored) ? (stored.slice(0, recentSize) as PlaceDto[]) : [];
}

export class SearchState {
  query = $state('');
  results = $state<PlaceDto[]>([]);
  loading = $state(false);
  noMatch = $state(false);
  error = $state<ErrorReport | null>(null);
  open = $state(false);
  active = $state(-1);
  recent = $state<PlaceDto[]>([]);
  resultsQuery = $state<string | null>(null);

  #request = 0;
  #cache = new Map<string, PlaceDto[]>();
  #timer: ReturnType<typeof setTimeout> | null = null;
  #closeTimer: ReturnType<typeof setTimeout> | null = null;
  #context: () => SearchContext;
  #found: (place: PlaceDto) => void;

  constructor(context: () => SearchContext, found: (place: PlaceDto) => void) {
    this.#context = context;
    this.#found = found;
    this.recent = readRecent();
  }

  trimmed = $derived(this.query.trim());

  /** The panel under the field is on show. */
  visible = $derived(
    this.open &&
      ((this.trimmed === '' && this.recent.length > 0) ||
        (this.trimmed.length >= minQuery && (this.results.length > 0 || this.loading || this.noMatch || this.error !== null))),
  );

  input(text: string): void {
    this.query = text;
    this.#request += 1;
    this.active = -1;
    this.noMatch = false;
    this.error = null;
    this.#cancelScheduled();
    if (this.trimmed.length < minQuery) {
      this.results = this.trimmed === '' ? this.recent : [];
      this.resultsQuery = null;
      this.loading = false;
      return;
    }
    const normalised = normalise(this.query);
    if (this.#refuse(normalised)) return;
    const cached = this.#cache.get(cacheKey(normalised, this.#context()));
    if (cached) {
      this.#show(cached, normalised);
      this.loading = false;
      return;
    }
    this.loading = true;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.search(false);
    }, searchDelayMs);
  }

  async search(forced: boolean): Promise<void> {
    if (this.trimmed.length < minQuery) return;
    const normalised = normalise(this.query);
    if (this.#refuse(normalised)) return;
    const context = this.#context();
    const key = cacheKey(normalised, context);
    const cached = forced ? undefined : this.#cache.get(key);
    if (cached) {
      this.#show(cached, normalised);
      this.loading = false;
      return;
    }
    this.#request += 1;
    const mine = this.#request;
    this.loading = true;
    this.error = null;
    try {
      const places = await invoke('places_search', { query: capQuery(this.trimmed), bias: context.bias, bounds: context.bounds, zoom: context.zoom });
      if (mine === this.#request) {
        this.#show(places, normalised);
        this.#cache.delete(key);
        this.#cache.set(key, places);
        while (this.#cache.size > cacheSize) this.#cache.delete(this.#cache.keys().next().value as string);
      }
    } catch (failure) {
      if (mine === this.#request) {
        this.results = [];
        this.resultsQuery = normalised;
        this.noMatch = false;
        this.error = isErrorReport(failure) ? failure : searchBroke;
      }
    }
    if (mine === this.#request) this.loading = false;
  }

  choose(place: PlaceDto): void {
    this.#request += 1;
    this.#cancelScheduled();
    this.query = place.label;
    this.results = [];
    this.loading = false;
    this.noMatch = false;
    this.error = null;
    this.open = false;
    this.active = -1;
    const kept = { ...place, distance_metres: null };
    this.recent = [kept, ...this.recent.filter((p) => !samePlace(p, kept))].slice(0, recentSize);
    writeJson(recentKey, this.recent);
    this.#found(place);
  }

  submit(): void {
    const target =
      this.active >= 0
        ? this.results[this.active]
        : this.resultsQuery !== null && this.resultsQuery === normalise(this.query) && !this.loading
          ? this.results[0]
          : undefined;
    if (target) this.choose(target);
    else void this.search(true);
  }

  /** Arrow keys move the highlight around the options; Escape closes the
   *  panel. Answers whether the key was used. */
  key(name: string): boolean {
    const count = this.results.length;
    if (name === 'ArrowDown' && count > 0) {
      this.active = (this.active + 1) % count;
      return true;
    }
    if (name === 'ArrowUp' && count > 0) {
      this.active = this.active <= 0 ? count - 1 : this.active - 1;
      return true;
    }
    if (name === 'Escape') {
      this.open = false;
      this.active = -1;
      return true;
    }
    return false;
  }

  focus(): void {
    if (this.#closeTimer !== null) clearTimeout(this.#closeTimer);
    this.#closeTimer = null;
    this.open = true;
    if (this.results.length === 0 && this.recent.length > 0 && this.trimmed === '') {
      this.results = this.recent;
      this.resultsQuery = null;
    }
  }

  blur(): void {
    if (this.#closeTimer !== null) clearTimeout(this.#closeTimer);
    this.#closeTimer = setTimeout(() => {
      this.#closeTimer = null;
      this.open = false;
      this.active = -1;
    }, closeDelayMs);
  }

  /** Two numbers that are no point are answered here and now, with the
   *  coordinate's own refusal; nothing is asked of the backend. */
  #refuse(normalised: string): boolean {
    const refusal = coordinateRefusal(this.trimmed);
    if (!refusal) return false;
    this.#request += 1;
    this.#cancelScheduled();
    this.results = [];
    this.resultsQuery = normalised;
    this.noMatch = false;
    this.error = refusal;
    this.loading = false;
    return true;
  }

  #show(places: PlaceDto[], normalised: string): void {
    this.results = places;
    this.resultsQuery = normalised;
    this.noMatch = places.length === 0;
  }

  #cancelScheduled(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
