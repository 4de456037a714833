import { flushSync } from 'svelte';
import { describe, expect, test } from 'vitest';
import type { Link, LiveSource } from '../../src/lib/bridge/types';
import { DockHeights } from '../../src/lib/stores/docks.svelte';
import { linkReason, linkTier, linkWord } from '../../src/lib/stores/link';

const reason = { kind: 'tunnel_failed', message: 'm', hint: 'h', transient: true };
const idle: LiveSource = { source: 'idle' };
const quick: LiveSource = { source: 'quick', coordinate: { latitude: 1, longitude: 2 } };

describe('link words', () => {
  test.each<[Link, LiveSource, string, string, boolean]>([
    [{ link: 'connecting', stage: 'tunnel' }, idle, 'idle', 'Connecting', false],
    [{ link: 'retrying', attempt: 1, of: 3, reason }, idle, 'warn', 'Retrying 1/3', true],
    [{ link: 'fault', reason }, idle, 'fault', 'Fault', true],
    [{ link: 'blocked', reason }, idle, 'plain', 'Blocked', true],
    [{ link: 'ready' }, idle, 'idle', 'Ready', false],
    [{ link: 'ready' }, quick, 'idle', 'Live', false],
    [{ link: 'closed' }, quick, 'idle', 'Closed', false],
  ])('%j', (link, live, tier, word, hasReason) => {
    expect(linkTier(link)).toBe(tier);
    expect(linkWord(link, live)).toBe(word);
    expect(linkReason(link)).toBe(hasReason ? reason : null);
  });
});

test('dock heights: the largest reported, 0 without any', () => {
  const docks = new DockHeights();
  expect(docks.height).toBe(0);
  docks.report('device', 180);
  docks.report('routes', 240);
  flushSync();
  expect(docks.height).toBe(240);
  docks.leave('routes');
  expect(docks.height).toBe(180);
  docks.leave('device');
  expect(docks.height).toBe(0);
});
