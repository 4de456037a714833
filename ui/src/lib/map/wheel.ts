// Wheel and touchpad: a touchpad's two-finger scroll pans the map as it does
// in the desktop's own maps, a pinch and a mouse wheel zoom. Each gesture is
// classified once, at its first event after a pause.
//
// The two platforms deliver the same gestures the other way round. On macOS
// a trackpad scrolls in whole pixels and a mouse wheel in fractional ones. On
// Linux (WebKitGTK, and Chromium alike) a mouse wheel moves in notches: one
// axis, a whole number of pixels, one step per notch (WebKitGTK's step grows
// with the view, 71 px in a 600 px high one; Chromium's is 120), while a
// touchpad delivers small fractional deltas, often on both axes at once.
import type maplibregl from 'maplibre-gl';

export const gesturePauseMs = 400;

/** The smallest step a Linux mouse wheel's notch moves, in pixels. */
export const notchMinPx = 40;

export type Gesture = 'trackpad' | 'wheel';
export type WheelPlatform = 'macos' | 'linux';

type WheelFields = Pick<WheelEvent, 'ctrlKey' | 'deltaMode' | 'deltaX' | 'deltaY'>;

/** Whether the page classifies wheel gestures on this host platform. */
export function classifiesWheel(platform: string): platform is WheelPlatform {
  return platform === 'macos' || platform === 'linux';
}

function isNotch({ deltaX, deltaY }: WheelFields): boolean {
  const [along, across] = deltaX === 0 ? [deltaY, deltaX] : [deltaX, deltaY];
  return across === 0 && Number.isInteger(along) && Math.abs(along) >= notchMinPx;
}

export function classifyWheel(event: WheelFields, platform: WheelPlatform = 'macos'): Gesture {
  if (event.ctrlKey) return 'trackpad';
  if (event.deltaMode !== 0) return 'wheel';
  if (platform === 'linux') return isNotch(event) ? 'wheel' : 'trackpad';
  return Number.isInteger(event.deltaX) && Number.isInteger(event.deltaY) ? 'trackpad' : 'wheel';
}

/** Installs the handling on the map's container, ahead of the map library;
 *  answers the function that removes it. */
export function installWheelGestures(
  map: Pick<maplibregl.Map, 'getContainer' | 'scrollZoom' | 'panBy'>,
  platform: WheelPlatform,
  now: () => number = () => performance.now(),
): () => void {
  const container = map.getContainer();
  let last = -Infinity;
  let gesture: Gesture = 'wheel';
  const onWheel = (event: WheelEvent) => {
    const t = now();
    if (t - last > gesturePauseMs) {
      gesture = classifyWheel(event, platform);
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
