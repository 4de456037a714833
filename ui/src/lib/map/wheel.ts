// Wheel and trackpad on macOS: a trackpad's two-finger scroll pans the map
// as it does in the system's own maps, a pinch and a mouse wheel zoom. Each
// gesture is classified once, at its first event after a pause.
import type maplibregl from 'maplibre-gl';

export const gesturePauseMs = 400;

export type Gesture = 'trackpad' | 'wheel';

export function classifyWheel(event: Pick<WheelEvent, 'ctrlKey' | 'deltaMode' | 'deltaX' | 'deltaY'>): Gesture {
  if (event.ctrlKey) return 'trackpad';
  if (event.deltaMode !== 0) return 'wheel';
  return Number.isInteger(event.deltaX) && Number.isInteger(event.deltaY) ? 'trackpad' : 'wheel';
}

/** Installs the handling on the map's container, ahead of the map library;
 *  answers the function that removes it. */
export function installMacWheel(map: maplibregl.Map, now: () => number = () => performance.now()): () => void {
  const container = map.getContainer();
  let last = -Infinity;
  let gesture: Gesture = 'wheel';
  const onWheel = (event: WheelEvent) => {
    const t = now();
    if (t - last > gesturePauseMs) {
      gesture = classifyWheel(event);
      if (gesture === 'trackpad') {
        map.scrollZoom.setZoomRate(1 / 40);
        map.scrollZoom.setWheelZoomRate(1 / 40);
      } else {
        map.scrollZoom.setZoomRate(1 / 100);
        map.scrollZoom.setWheelZoomRate(1 / 450);
      }
    }
    last = t;
    if (gesture === 'trackpad' && !event.ctrlKey) {
      event.preventDefault();
      event.stopPropagation();
      map.panBy([event.deltaX, event.deltaY], { duration: 0 });
    }
  };
  container.addEventListener('wheel', onWheel, { capture: true, passive: false });
  return () => container.removeEventListener('wheel', onWheel, { capture: true });
}
