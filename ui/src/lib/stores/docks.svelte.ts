// Where each dock in the map's bottom-right corner announces its height, so
// the notice stack keeps clear of the open one; and where the other floating
// layers that notices keep clear of (the tour card, the map's central
// notice) announce their boxes.
import { SvelteMap } from 'svelte/reactivity';
import { sameBox, type Box } from '../layout';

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

export type FloatName = 'tour' | 'map-notice' | 'callout' | 'search' | 'modes';

/** The boxes, in the map frame's pixels, of the layers on show that the
 *  notice stack keeps clear of; a layer reports while it is placed and
 *  visible and leaves when it goes. */
export class FloatBoxes {
  #boxes = new SvelteMap<FloatName, Box>();

  report(name: FloatName, box: Box): void {
    // Only a change is written, so that a layer that places itself on every
    // frame wakes its readers only when it moved.
    if (!sameBox(this.#boxes.get(name), box)) this.#boxes.set(name, { ...box });
  }

  leave(name: FloatName): void {
    this.#boxes.delete(name);
  }

  get(name: FloatName): Box | null {
    return this.#boxes.get(name) ?? null;
  }

  get all(): Box[] {
    return [...this.#boxes.values()];
  }
}

export const floatBoxes = new FloatBoxes();

/** Reports an element's box under `name` while `shown`, measured against
 *  the map frame it sits in, whenever its size or the window's changes;
 *  leaves when hidden or removed. For layers that stand still while open:
 *  the tool buttons, the search suggestions. */
export function floatBox(node: HTMLElement, params: { name: FloatName; shown: boolean }) {
  let { name, shown } = params;
  const measure = () => {
    const frame = node.closest('.map-frame');
    if (!shown || !frame || node.offsetHeight === 0) {
      floatBoxes.leave(name);
      return;
    }
    const box = node.getBoundingClientRect();
    const origin = frame.getBoundingClientRect();
    floatBoxes.report(name, { left: box.left - origin.left, top: box.top - origin.top, width: box.width, height: box.height });
  };
  const observer = new ResizeObserver(measure);
  observer.observe(node);
  window.addEventListener('resize', measure);
  measure();
  return {
    update(next: { name: FloatName; shown: boolean }) {
      if (next.name !== name) floatBoxes.leave(name);
      ({ name, shown } = next);
      measure();
    },
    destroy() {
      observer.disconnect();
      window.removeEventListener('resize', measure);
      floatBoxes.leave(name);
    },
  };
}
