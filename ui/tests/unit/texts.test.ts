import { describe, expect, test } from 'vitest';
import { capFeedback, feedbackLength, feedbackSummary, statusLine } from '../../src/lib/settings/texts';

describe('feedback counting', () => {
  test.each([
    ['nine letters in blanks', '   abcdefghi   ', 9],
    ['emoji count once each', '😀'.repeat(10), 10],
    ['combining marks count apart', 'e\u0301', 2],
  ])('%s', (_name, text, n) => expect(feedbackLength(text)).toBe(n));

  test('the cap keeps leading blanks and cuts the trimmed text at 1000 code points', () => {
    const text = `  ${'😀'.repeat(1005)}`;
    const capped = capFeedback(text);
    expect(feedbackLength(capped)).toBe(1000);
    expect(capped.startsWith('  😀')).toBe(true);
    expect(capFeedback('short')).toBe('short');
  });
});

describe('update status line', () => {
  const base = { trigger: 'manual', version: null, notes: null, downloaded: 0, total: null, checked_at: null, reason: null } as const;
  test.each([
    [null, 'Tovrelanda checks for updates on its own.'],
    [{ ...base, state: 'idle' }, 'Tovrelanda checks for updates on its own.'],
    [{ ...base, state: 'idle', checked_at: 1 }, 'Up to date.'],
    [{ ...base, state: 'checking' }, 'Checking for updates…'],
    [{ ...base, state: 'downloading' }, 'Downloading an update…'],
    [{ ...base, state: 'downloading', version: '0.4.0' }, 'Downloading 0.4.0…'],
    [{ ...base, state: 'ready', version: '0.4.0' }, '0.4.0 is ready. It installs when you quit Tovrelanda.'],
    [{ ...base, state: 'failed' }, "Couldn't check for updates."],
    [{ ...base, state: 'failed', reason: { kind: 'k', message: 'No network.', hint: '', transient: true } }, 'No network.'],
  ] as const)('%j', (status, line) => expect(statusLine(status)).toBe(line));
});

test('the feedback summary names Linux, the phone and the last error', () => {
  const phone = { udid: 'u', name: 'n', model: 'iPhone 15', ios: '17.5', transport: 'usb', supported: true, unavailable: null } as const;
  expect(feedbackSummary('0.3.5', 'linux', phone, { kind: 'device_gone', message: '', hint: '', transient: true })).toBe(
    'Sent with your message: Tovrelanda 0.3.5 on Linux, iPhone 15 on iOS 17.5, error code device_gone.',
  );
  expect(feedbackSummary(null, 'linux', null, null)).toBe('Sent with your message: Linux.');
});
