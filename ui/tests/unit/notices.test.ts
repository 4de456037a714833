import { expect, test } from 'vitest';
import { noticeLayout } from '../../src/lib/root/noticeLayout';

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
