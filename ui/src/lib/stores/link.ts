// A session link as a tier, a short word and a reason, for the status chip
// and the device panel.
import type { ErrorReport, Link, LiveSource } from '../bridge/types';

export type LinkTier = 'idle' | 'plain' | 'warn' | 'fault';

export function linkTier(link: Link): LinkTier {
  switch (link.link) {
    case 'retrying':
      return 'warn';
    case 'fault':
      return 'fault';
    case 'blocked':
      return 'plain';
    default:
      return 'idle';
  }
}

export function linkWord(link: Link, live: LiveSource): string {
  switch (link.link) {
    case 'connecting':
      return 'Connecting';
    case 'retrying':
      return `Retrying ${link.attempt}/${link.of}`;
    case 'fault':
      return 'Fault';
    case 'blocked':
      return 'Blocked';
    case 'ready':
      return live.source === 'idle' ? 'Ready' : 'Live';
    default:
      return 'Closed';
  }
}

export function linkReason(link: Link): ErrorReport | null {
  return 'reason' in link ? link.reason : null;
}
