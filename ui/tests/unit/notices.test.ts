import { describe, expect, test } from 'vitest';
import { centralNoticeTop, noticeLayout } from '../../src/lib/root/noticeLayout';

const edge = 16;
// 900 - 16 - 78 - 16 = 790 px of room without a dock.
test.each([
  ['five that fit: the three newest', [1, 2, 3, 4, 5], { 1: 60, 2: 60, 3: 60, 4: 60, 5: 60 }, 0, [3, 4, 5], false],
  ['one not yet measured is skipped', [1, 2, 3], { 1: 60, 3: 60 }, 0, [1, 3], false],
  ['a dock leaves room for two', [1, 2, 3], { 1: 100, 2: 100, 3: 100 }, 560, [2, 3], false],
  ['a dock so tall the newest alone does not fit: shown, over it', [1, 2], { 1: 80, 2: 80 }, 800, [2], true],
  ['a dock taller than its cap counts at its cap', [1], { 1: 60 }, 5000, [1], true],
] as const)('%s', (_name, ids, heights, dockHeight, shown, over) => {
  const layout = noticeLayout({ ids: [...ids], heights: { ...heights }, windowHeight: 900, dockHeight, edge });
  expect([...layout.shown].sort()).toEqual([...shown]);
  expect(layout.over).toBe(over);
});

// When room is short a lower tier gives way to a higher one, never the
// reverse: a fault before a warning before a plain word, the newest first
// within a tier. With a dock of 560 px at 900 px the column above it has 222 px.
test.each([
  ['an older fault, not the newer plain word', [1, 2], { 1: 'fault', 2: 'plain' }, { 1: 150, 2: 150 }, 560, [1]],
  ['a fault and a warning, not the newest plain word', [1, 2, 3], { 1: 'warn', 2: 'fault', 3: 'plain' }, { 1: 100, 2: 100, 3: 100 }, 560, [1, 2]],
  ['of two faults the newer', [1, 2, 3], { 1: 'fault', 2: 'fault', 3: 'plain' }, { 1: 150, 2: 150, 3: 150 }, 560, [2]],
  ['a warning that does not fit keeps a smaller plain word out', [1, 2, 3], { 1: 'fault', 2: 'plain', 3: 'warn' }, { 1: 100, 2: 100, 3: 150 }, 560, [1]],
  ['three at most: an old fault stays among them', [1, 2, 3, 4, 5], { 1: 'fault' }, { 1: 60, 2: 60, 3: 60, 4: 60, 5: 60 }, 0, [1, 4, 5]],
] as const)('%s', (_name, ids, tiers, heights, dockHeight, shown) => {
  const layout = noticeLayout({ ids: [...ids], heights: { ...heights }, tiers: { ...tiers }, windowHeight: 900, dockHeight, edge });
  expect([...layout.shown].sort()).toEqual([...shown]);
  expect(layout.over).toBe(false);
});

test('the stack takes the place where the fault fits, not where only the plain word would', () => {
  // The tour card at y 200..320 in the right column leaves 98 px above it:
  // room for the plain word (73 px) but not for the fault (120 px).
  const layout = noticeLayout({
    ids: [1, 2],
    heights: { 1: 120, 2: 73 },
    tiers: { 1: 'fault', 2: 'plain' },
    windowWidth: 1024,
    windowHeight: 680,
    dockHeight: 0,
    edge,
    obstacles: [{ left: 712, top: 200, width: 252, height: 120 }],
  });
  expect({ top: layout.top, right: layout.right, shown: [...layout.shown].sort() }).toEqual({ top: 328, right: 16, shown: [1, 2] });
});

// The same rule with the layers around the stack: the stack keeps clear of
// each, moves to the left when its column at the right has no room (a tall
// dock), and lies over the dock only when there is no room anywhere (the
// table above).
describe('notices keep clear of the docks, the tour card and the other layers', () => {
  // 1024 x 680: the stack's column is x 688..1008; at the left 16..336,
  // where the tool buttons stand at 275..405.
  const base = { windowWidth: 1024, windowHeight: 680, edge };
  const card = (left: number, top: number, height = 120) => ({ left, top, width: 252, height });
  const modes = { left: 16, top: 275, width: 128, height: 130 };
  test.each([
    ['alone: at the top right', [1], 0, [modes], { top: 94, right: 16, shown: [1] }],
    ['the tour card at the top right: below it', [1], 0, [modes, card(712, 16)], { top: 144, right: 16, shown: [1] }],
    ['a card over the middle of the column: above it while the newest fits', [1, 2], 0, [card(712, 200)], { top: 94, right: 16, shown: [2] }],
    ['a dock that leaves no room above it: at the left', [1, 2], 537, [], { top: 94, right: 688, shown: [1, 2] }],
    ['at the left, as many as fit above the tool buttons', [1, 2, 3], 537, [modes], { top: 94, right: 688, shown: [2, 3] }],
    ['the card above the dock and no room between: at the left', [1], 537, [modes, card(712, 16)], { top: 94, right: 688, shown: [1] }],
    ['at the left, a card beside the tool buttons: below them', [1], 537, [modes, card(158, 150)], { top: 413, right: 688, shown: [1] }],
  ] as const)('%s', (_name, ids, dockHeight, obstacles, want) => {
    const heights = Object.fromEntries(ids.map((id) => [id, 73]));
    const layout = noticeLayout({ ...base, ids: [...ids], heights, dockHeight, obstacles: obstacles.map((o) => ({ ...o })) });
    expect({ top: layout.top, right: layout.right, shown: [...layout.shown].sort() }).toEqual(want);
    expect(layout.over).toBe(false);
  });

  test('no room at the right nor at the left (a narrow window): over the dock, opaque', () => {
    const layout = noticeLayout({ ids: [1], heights: { 1: 73 }, windowWidth: 600, windowHeight: 680, dockHeight: 537, edge });
    expect([layout.top, layout.right, [...layout.shown], layout.over]).toEqual([94, 16, [1], true]);
  });
});

describe('the central notice keeps clear of the tour card', () => {
  const frame = { width: 1024, height: 680 };
  const size = { width: 340, height: 58 };
  test.each([
    ['no card: in the middle', null, 311],
    ['a card elsewhere: in the middle', { left: 386, top: 562, width: 252, height: 102 }, 311],
    ['a card over the middle: just above it', { left: 158, top: 335, width: 252, height: 102 }, 269],
    ['a card too high to go above: just below it', { left: 300, top: 120, width: 252, height: 250 }, 378],
  ] as const)('%s', (_name, card, top) => {
    expect(centralNoticeTop(frame, size, card ? { ...card } : null, 94, edge)).toBe(top);
  });
});
