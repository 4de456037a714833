// The page elements that the map positions: pins, this computer's dot with
// its accuracy ring, and the phone's live position. Built with DOM calls;
// nothing here is parsed from text.
import { hereRingSize } from './camera';

const svgNs = 'http://www.w3.org/2000/svg';

function svg(tag: string, attributes: Record<string, string | number>): SVGElement {
  const node = document.createElementNS(svgNs, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

export type PinLook = 'provisional' | 'marked';

/** A teardrop pin, 26 x 33 px, anchored at its tip. */
export function pinElement(look: PinLook, enter: boolean): HTMLElement {
  const pin = document.createElement('div');
  pin.className = `pin pin--${look}`;
  if (enter) pin.classList.add('pin--enter');
  pin.setAttribute('role', 'button');
  pin.setAttribute('aria-label', 'Pin');
  const drawing = svg('svg', { width: 26, height: 33, viewBox: '0 0 26 33', 'aria-hidden': 'true' });
  drawing.append(
    svg('path', { class: 'pin-body', d: 'M13 32.2C13 32.2 1.6 19.6 1.6 12.4A11.4 11.4 0 0 1 24.4 12.4C24.4 19.6 13 32.2 13 32.2Z' }),
    svg('circle', { class: 'pin-dot', cx: 13, cy: 12.4, r: look === 'marked' ? 3.9 : 3.2 }),
  );
  pin.append(drawing);
  return pin;
}

export function setPinLook(pin: HTMLElement, look: PinLook): void {
  pin.classList.remove('pin--provisional', 'pin--marked');
  pin.classList.add(`pin--${look}`);
  pin.querySelector('.pin-dot')?.setAttribute('r', look === 'marked' ? '3.9' : '3.2');
}

/** Removes the entry class two frames after the pin was added, so that it
 *  settles from its entry look. */
export function settlePin(pin: HTMLElement): void {
  requestAnimationFrame(() => requestAnimationFrame(() => pin.classList.remove('pin--enter')));
}

/** Shrinks and fades the pin, then calls `done`: at the end of its
 *  transition, or 200 ms after it began at the latest. */
export function leavePin(pin: HTMLElement, done: () => void): void {
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    done();
  };
  pin.addEventListener('transitionend', finish, { once: true });
  setTimeout(finish, 200);
  pin.classList.add('pin--leave');
}

export function hereElement(accuracyM: number): HTMLElement {
  const here = document.createElement('div');
  here.className = 'here';
  here.setAttribute('aria-label', 'This computer');
  const ring = document.createElement('span');
  ring.className = 'here-ring';
  const ripple = document.createElement('span');
  ripple.className = 'here-ripple';
  const dot = document.createElement('span');
  dot.className = 'here-dot';
  here.append(ring, ripple, dot);
  setHereAccuracy(here, accuracyM);
  return here;
}

export function setHereAccuracy(here: HTMLElement, accuracyM: number): void {
  const ring = here.querySelector<HTMLElement>('.here-ring');
  const size = `${hereRingSize(accuracyM)}px`;
  if (ring) {
    ring.style.width = size;
    ring.style.height = size;
  }
}

/** Plays the arrival ripple again (not at all with reduced motion). */
export function rippleHere(here: HTMLElement): void {
  if (typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches) return;
  here.classList.remove('here--arrive');
  void here.offsetWidth;
  here.classList.add('here--arrive');
}

export function liveElement(): HTMLElement {
  const dot = document.createElement('div');
  dot.className = 'live-dot';
  dot.setAttribute('aria-label', 'iPhone location');
  return dot;
}
