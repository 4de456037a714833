import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, test, vi } from 'vitest';
import ActionButton from '../../src/lib/controls/ActionButton.svelte';
import LogoMark from '../../src/lib/controls/LogoMark.svelte';
import ProgressTrack from '../../src/lib/controls/ProgressTrack.svelte';
import ReportBanner from '../../src/lib/controls/ReportBanner.svelte';
import SegmentedControl from '../../src/lib/controls/SegmentedControl.svelte';
import ToggleRow from '../../src/lib/controls/ToggleRow.svelte';

let mounted: Record<string, unknown>[] = [];
function render<P extends Record<string, unknown>>(component: unknown, props: P): HTMLElement {
  const target = document.createElement('div');
  document.body.append(target);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted.push(mount(component as any, { target, props }));
  flushSync();
  return target;
}

afterEach(() => {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
});

describe('ProgressTrack', () => {
  test.each([
    [0, null, true],
    [100, null, true],
    [null, null, true],
    [37, '37', false],
    [37.6, '38', false],
  ])('value %s reports %s', (value, now, sweep) => {
    const el = render(ProgressTrack, { value, label: 'Downloading' });
    const bar = el.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-valuenow')).toBe(now);
    expect(!!el.querySelector('.sweep')).toBe(sweep);
  });
});

test('ToggleRow asks for the opposite and keeps showing its own value', () => {
  const onchange = vi.fn();
  const el = render(ToggleRow, { label: 'Jitter', checked: true, onchange });
  const row = el.querySelector('[role="switch"]') as HTMLButtonElement;
  row.click();
  flushSync();
  expect(onchange).toHaveBeenCalledWith(false);
  expect(row.getAttribute('aria-checked')).toBe('true');
});

describe('ReportBanner', () => {
  const report = { kind: 'device_locked', message: 'Locked.', hint: 'Unlock it.' };
  test('the fault tone shows the kind; the plain tone does not', () => {
    const fault = render(ReportBanner, { report, tone: 'fault' });
    expect(fault.querySelector('[role="alert"]')?.textContent).toContain('device_locked');
    const plain = render(ReportBanner, { report });
    expect(plain.querySelector('[role="status"]')?.textContent).not.toContain('device_locked');
  });

  test('a busy retry is disabled', () => {
    const el = render(ReportBanner, { report, retry: { label: 'Try again', onclick: () => {}, busy: true } });
    expect((el.querySelector('.retry') as HTMLButtonElement).disabled).toBe(true);
  });
});

test('LogoMark without a label is hidden from assistive technology', () => {
  const bare = render(LogoMark, {}).querySelector('img')!;
  expect([bare.getAttribute('alt'), bare.getAttribute('aria-hidden')]).toEqual(['', 'true']);
  const named = render(LogoMark, { label: 'Tovrelanda' }).querySelector('img')!;
  expect([named.getAttribute('alt'), named.getAttribute('aria-hidden')]).toEqual(['Tovrelanda', null]);
});

test('ActionButton without a kind is secondary', () => {
  const el = render(ActionButton, { label: 'Go' });
  expect(el.querySelector('button')?.dataset.kind).toBe('secondary');
});

describe('SegmentedControl', () => {
  const options = ['1', '2', '3'].map((v) => ({ value: v, label: v }));
  test('checks the matching option, none for an unknown value; a click reports even the checked one', () => {
    const onchange = vi.fn();
    const el = render(SegmentedControl, { label: 'Attempts', options, value: '7', onchange });
    const radios = [...el.querySelectorAll('[role="radio"]')] as HTMLButtonElement[];
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['false', 'false', 'false']);
    const two = render(SegmentedControl, { label: 'Attempts', options, value: '2', onchange });
    const checked = two.querySelector('[aria-checked="true"]') as HTMLButtonElement;
    checked.click();
    expect(onchange).toHaveBeenCalledWith('2');
    expect(two.querySelector('[role="radiogroup"]')?.getAttribute('aria-label')).toBe('Attempts');
  });
});
