// A developer disk image from a folder the person picks: the desktop's folder
// chooser, then "ddi_import" with the chosen folder. Used where a missing
// image is the problem: the onboarding's disk-image step and the Device page.
import { chooseFolder, invoke } from '../bridge/bridge';
import type { DdiDto, ErrorReport } from '../bridge/types';
import { asErrorReport } from '../stores/app.svelte';

export const chooserTitle = 'Choose the folder that holds the developer disk image';

/** Failures of the disk-image download that an image from a folder mends:
 *  where they show, "Choose a folder…" stands beside "Try again". */
export const downloadFailures: readonly string[] = ['ddi_download_failed', 'ddi_download_rejected'];

/** What a good import says: that it worked, and the build it holds. */
export function importedWords(answer: DdiDto): string {
  return answer.build ? `Developer disk image imported: build ${answer.build}.` : 'Developer disk image imported.';
}

export type DdiImportOutcome =
  | { outcome: 'cancelled' }
  | { outcome: 'imported'; answer: DdiDto }
  | { outcome: 'refused'; report: ErrorReport };

/** Asks for a folder and imports its image. `onimporting` runs once a folder
 *  was chosen, before the import starts. Never rejects: the import's own
 *  refusals come back unchanged, anything else as a report of its own. */
export async function importDdiFolder(onimporting: () => void = () => {}): Promise<DdiImportOutcome> {
  let folder: string | null;
  try {
    folder = await chooseFolder(chooserTitle);
  } catch (failure) {
    return {
      outcome: 'refused',
      report: asErrorReport(
        failure,
        'folder_chooser_failed',
        "The folder chooser couldn't open.",
        'Set TOVRELANDA_DDI to the folder that holds the disk image, then reopen Tovrelanda.',
      ),
    };
  }
  if (folder === null) return { outcome: 'cancelled' };
  onimporting();
  try {
    return { outcome: 'imported', answer: await invoke('ddi_import', { path: folder }) };
  } catch (failure) {
    return {
      outcome: 'refused',
      report: asErrorReport(
        failure,
        'ddi_import_failed',
        'The developer disk image import stopped.',
        'Choose the DDI folder again. The previous imported build is still available.',
      ),
    };
  }
}
