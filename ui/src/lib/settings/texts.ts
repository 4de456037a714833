import type { DeviceDto, ErrorReport, UpdateStatus } from '../bridge/types';
import { platformName } from './links';

/** The Updates page's status line for an update status. */
export function statusLine(update: UpdateStatus | null): string {
  if (update === null) return 'Tovrelanda checks for updates on its own.';
  switch (update.state) {
    case 'checking':
      return 'Checking for updates…';
    case 'downloading':
      return `Downloading ${update.version ?? 'an update'}…`;
    case 'ready':
      return `${update.version ?? 'An update'} is ready. It installs when you quit Tovrelanda.`;
    case 'failed':
      return update.reason?.message ?? "Couldn't check for updates.";
    default:
      return update.checked_at !== null ? 'Up to date.' : 'Tovrelanda checks for updates on its own.';
  }
}

/** What the Feedback page says goes along with a message. */
export function feedbackSummary(version: string | null, platform: string, device: DeviceDto | null, lastError: ErrorReport | null): string {
  const os = platformName(platform);
  const parts = [version ? `Tovrelanda ${version} on ${os}` : os];
  if (device) parts.push(`${device.model} on iOS ${device.ios}`);
  if (lastError && typeof lastError.kind === 'string') parts.push(`error code ${lastError.kind}`);
  return `Sent with your message: ${parts.join(', ')}.`;
}

export const feedbackMin = 10;
export const feedbackMax = 1000;

/** The message as the backend will judge it: trimmed, counted in code points. */
export function feedbackLength(text: string): number {
  return [...text.trim()].length;
}

/** Cuts a message so that its trimmed text holds at most `feedbackMax` code
 *  points, keeping leading blanks as typed. */
export function capFeedback(text: string): string {
  if (feedbackLength(text) <= feedbackMax) return text;
  const lead = text.length - text.trimStart().length;
  return text.slice(0, lead) + [...text.slice(lead)].slice(0, feedbackMax).join('');
}
