// Wheel gestures on Linux, fed with event sequences as the web views deliver
// them. "WebKitGTK" rows were recorded in WebKitGTK 2.50 under Xvfb in an
// 800 x 600 view: the mouse rows from real X button presses (buttons 4 and 5),
// the touchpad rows from the smooth-scroll deltas a touchpad hands GTK
// through XInput 2 (0.0667 and the like). The Chromium rows are Debian's
// Chromium under Xvfb, the same real button presses (button 7: a tilt).
import { describe, expect, test } from 'vitest';
import { classifyWheel, installWheelGestures, type WheelPlatform } from '../../src/lib/map/wheel';

interface Step {
  t: number;
  x: number;
  y: number;
  mode?: number;
  ctrl?: boolean;
}

const webkitMouse: Step[] = [
  { t: 963, x: 0, y: 71 },
  { t: 965, x: 0, y: 71 },
  { t: 965, x: 0, y: 71 },
];
const webkitMouseBack: Step[] = [
  { t: 1866, x: 0, y: -71 },
  { t: 1867, x: 0, y: -71 },
];
const webkitTouchpad: Step[] = [
  { t: 2733, x: 0, y: 4.735699653625488 },
  { t: 2734, x: 5.736199855804443, y: 14.199999809265137 },
  { t: 2734, x: 0, y: 33.13570022583008 },
  { t: 2734, x: 11.463800430297852, y: 42.60000228881836 },
  { t: 2734, x: 0, y: 23.66429901123047 },
  { t: 2740, x: 0, y: 9.464300155639648 },
  { t: 2756, x: -5.736199855804443, y: 4.735699653625488 },
];
const chromiumMouse: Step[] = [
  { t: 300, x: 0, y: 120 },
  { t: 450, x: 0, y: 120 },
  { t: 600, x: 0, y: 120 },
];
const chromiumTilt: Step[] = [{ t: 1500, x: 120, y: 0 }];
const linesWheel: Step[] = [{ t: 0, x: 0, y: 3, mode: 1 }];
const pinch: Step[] = [
  { t: 0, x: 0, y: -2.5, ctrl: true },
  { t: 16, x: 0, y: -3.75, ctrl: true },
];

function fakeMap() {
  const container = document.createElement('div');
  const outside = document.createElement('div');
  outside.append(container);
  const rates: string[] = [];
  const pans: [number, number][] = [];
  let reachedMap = 0;
  outside.addEventListener('wheel', () => (reachedMap += 1));
  const map = {
    getContainer: () => container,
    scrollZoom: {
      setZoomRate: (r: number) => rates.push(`zoom 1/${Math.round(1 / r)}`),
      setWheelZoomRate: (r: number) => rates.push(`wheel 1/${Math.round(1 / r)}`),
    },
    panBy: (offset: [number, number]) => void pans.push(offset),
  } as unknown as Parameters<typeof installWheelGestures>[0];
  return { map, container, rates, pans, reached: () => reachedMap };
}

function play(platform: WheelPlatform, ...sequences: Step[][]) {
  const fake = fakeMap();
  let clock = 0;
  const remove = installWheelGestures(fake.map, platform, () => clock);
  for (const step of sequences.flat()) {
    clock = step.t;
    const event = new WheelEvent('wheel', { deltaX: step.x, deltaY: step.y, deltaMode: step.mode ?? 0, bubbles: true, cancelable: true });
    // happy-dom's WheelEvent drops the modifier keys of its init.
    Object.defineProperty(event, 'ctrlKey', { value: step.ctrl ?? false });
    fake.container.dispatchEvent(event);
  }
  remove();
  return fake;
}

const trackpadRates = ['zoom 1/40', 'wheel 1/40'];
const wheelRates = ['zoom 1/100', 'wheel 1/450'];

describe('Linux wheel gestures', () => {
  test.each([
    ['a WebKitGTK mouse wheel', 'wheel', webkitMouse],
    ['a WebKitGTK mouse wheel turned back', 'wheel', webkitMouseBack],
    ['a Chromium mouse wheel', 'wheel', chromiumMouse],
    ['a Chromium tilt wheel', 'wheel', chromiumTilt],
    ['a wheel in lines', 'wheel', linesWheel],
    ['a WebKitGTK touchpad scroll', 'trackpad', webkitTouchpad],
    ['a pinch', 'trackpad', pinch],
  ])('%s starts a %s gesture', (_name, gesture, steps) => {
    expect(classifyWheel({ ctrlKey: steps[0].ctrl ?? false, deltaMode: steps[0].mode ?? 0, deltaX: steps[0].x, deltaY: steps[0].y }, 'linux')).toBe(gesture);
  });

  test('a touchpad scroll pans by its deltas and never reaches the map library', () => {
    const fake = play('linux', webkitTouchpad);
    expect(fake.rates).toEqual(trackpadRates);
    expect(fake.pans).toEqual(webkitTouchpad.map((s) => [s.x, s.y]));
    expect(fake.reached()).toBe(0);
  });

  test('mouse wheel notches zoom: every one reaches the map library, nothing pans', () => {
    const fake = play('linux', webkitMouse, chromiumTilt);
    expect(fake.rates).toEqual([...wheelRates, ...wheelRates]);
    expect(fake.pans).toEqual([]);
    expect(fake.reached()).toBe(webkitMouse.length + chromiumTilt.length);
  });

  test('a pinch zooms through the map library at the touchpad rates', () => {
    const fake = play('linux', pinch);
    expect(fake.rates).toEqual(trackpadRates);
    expect(fake.pans).toEqual([]);
    expect(fake.reached()).toBe(pinch.length);
  });

  test('a gesture keeps its kind until a pause: the wheel after the touchpad zooms again', () => {
    // The touchpad's fastest event (42.6 px, both axes) inside its gesture
    // stays a pan; the mouse notches 0.9 s later start a wheel gesture.
    const later = webkitMouse.map((s) => ({ ...s, t: s.t + 2700 }));
    const fake = play('linux', webkitTouchpad, later);
    expect(fake.rates).toEqual([...trackpadRates, ...wheelRates]);
    expect(fake.pans.length).toBe(webkitTouchpad.length);
    expect(fake.reached()).toBe(later.length);
  });

  test('the same touchpad deltas on macOS would read as a mouse wheel', () => {
    // The macOS rule is kept for macOS: fractional pixels are a wheel there.
    expect(play('macos', webkitTouchpad).pans).toEqual([]);
    expect(classifyWheel({ ctrlKey: false, deltaMode: 0, deltaX: 0, deltaY: 71 }, 'macos')).toBe('trackpad');
  });
});
