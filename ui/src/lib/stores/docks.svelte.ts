// Where each dock in the map's bottom-right corner announces its height, so
// the notice stack keeps clear of the open one.
import { SvelteMap } from 'svelte/reactivity';

export type DockName = 'device' | 'quick' | 'routes';

export class DockHeights {
  #heights = new SvelteMap<DockName, number>();

  report(dock: DockName, height: number): void {
    this.#heights.set(dock, height);
  }

  leave(dock: DockName): void {
    this.#heights.delete(dock);
  }

  get height(): number {
    let largest = 0;
    for (const h of this.#heights.values()) largest = Math.max(largest, h);
    return largest;
  }
}

export const dockHeights = new DockHeights();
