// The points the user marked in this run, for the Quick Location panel and
// the pins on the map. They live in memory only.
import type { Coordinate } from '../bridge/types';

export interface Mark {
  id: number;
  coordinate: Coordinate;
}

export class MarksStore {
  items = $state<Mark[]>([]);
  #next = 1;

  add(coordinate: Coordinate): Mark {
    const mark = { id: this.#next, coordinate: { latitude: coordinate.latitude, longitude: coordinate.longitude } };
    this.#next += 1;
    this.items = [...this.items, mark];
    return mark;
  }

  remove(id: number): void {
    this.items = this.items.filter((m) => m.id !== id);
  }
}

export const marks = new MarksStore();
