// Map failures as the user sees them: one report per failure kind, chosen
// from the failure itself, the source it came from and its HTTP status.
import type { ErrorReport } from '../bridge/types';

const report = (kind: string, message: string, hint: string, transient = false): ErrorReport => ({ kind, message, hint, transient });
const reopen = 'Reopen Tovrelanda. If it repeats, install the latest version.';

export const mapFaults = {
  configInvalid: report('map_config_invalid', "The map configuration couldn't be read.", 'Fix map.json or remove the override, then reopen Tovrelanda.'),
  styleUnreadable: report('map_style_invalid', "The map style couldn't be read.", reopen),
  glUnavailable: report(
    'map_gl_unavailable',
    "The map couldn't start because WebGL is unavailable.",
    "Update the computer's graphics drivers, then reopen Tovrelanda.",
  ),
  packUnreadable: report('map_pack_unreadable', "A local map pack couldn't be read.", 'Reinstall the pack, then reopen Tovrelanda.'),
  invalidTile: report('map_style_invalid', 'The map style requested an invalid tile.', reopen),
  rateLimited: report(
    'map_tiles_rate_limited',
    'The map server is receiving too many requests from this network.',
    'Blank areas will fill in on their own within a minute.',
    true,
  ),
  tilesUnreachable: report('map_tiles_unreachable', "Online map tiles couldn't be loaded.", 'Check your connection. Local map packs will keep working.', true),
  notRendered: report('map_style_invalid', "The map style couldn't be rendered.", reopen),
  glLost: report('map_gl_lost', 'The map lost its graphics context.', 'The map will recover automatically. If it stays blank, reopen the window.', true),
};

/** How long a kind stays quiet after it was reported. */
export const faultQuietMs = 10_000;

/** The kind that the local tile protocol gave a failure. A failure that
 *  crossed the map library's worker has lost its fields but kept its
 *  message, which names the kind as well. */
export function mapFaultKindOf(error: unknown): string | null {
  if (typeof error !== 'object' || error === null) return null;
  const own = (error as { mapFaultKind?: unknown }).mapFaultKind;
  if (typeof own === 'string') return own;
  const message = String((error as { message?: unknown }).message ?? '');
  if (message === 'Invalid local tile URL') return 'map_style_invalid';
  if (message === 'The local map pack could not be read') return 'map_pack_unreadable';
  const status = /^Local tile request failed with status (\d+)$/.exec(message);
  if (status) return status[1] === '400' ? 'map_style_invalid' : 'map_pack_unreadable';
  return null;
}

export interface MapErrorEvent {
  error?: unknown;
  sourceId?: string;
}

/** The archives behind the map's local sources: "pack0", "pack1", … in the
 *  order of `packs`, and "overview". */
export interface LocalArchives {
  packs: { archive: string }[];
  overview: { archive: string } | null;
}

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

/** A local pack's failure, naming its file when the source tells which. */
function packFault(sourceId: string, archives: LocalArchives | null): ErrorReport {
  const index = /^pack(\d+)$/.exec(sourceId);
  const archive = index ? archives?.packs[Number(index[1])]?.archive : sourceId === 'overview' ? archives?.overview?.archive : undefined;
  if (!archive) return mapFaults.packUnreadable;
  return { ...mapFaults.packUnreadable, message: `The map pack ${fileName(archive)} couldn't be read.` };
}

/** The report for one "error" event of the map. */
export function mapFaultFor(event: MapErrorEvent, archives: LocalArchives | null = null): ErrorReport {
  const kind = mapFaultKindOf(event.error);
  const source = event.sourceId ?? '';
  if (kind === 'map_pack_unreadable') return packFault(source, archives);
  if (kind === 'map_style_invalid') return mapFaults.invalidTile;
  if (source.startsWith('pack')) return packFault(source, archives);
  if (source === 'remote') {
    const status = (event.error as { status?: unknown } | undefined)?.status;
    return status === 429 ? mapFaults.rateLimited : mapFaults.tilesUnreachable;
  }
  return mapFaults.notRendered;
}

/** Lets each kind through at most once in `faultQuietMs`. */
export class FaultGate {
  #last = new Map<string, number>();
  #now: () => number;

  constructor(now: () => number = () => Date.now()) {
    this.#now = now;
  }

  pass(kind: string): boolean {
    const t = this.#now();
    const last = this.#last.get(kind);
    if (last !== undefined && t - last < faultQuietMs) return false;
    this.#last.set(kind, t);
    return true;
  }
}
