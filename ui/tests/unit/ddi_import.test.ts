// A disk image from a chosen folder: the desktop's chooser, then "ddi_import".
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { freshModules, installFakeShell, type FakeShell } from './fakeShell';

let shell: FakeShell;
let ddi: typeof import('../../src/lib/device/ddiImport');

beforeEach(async () => {
  shell = installFakeShell();
  ddi = await freshModules(() => import('../../src/lib/device/ddiImport'));
});

afterEach(() => {
  delete (window as unknown as { __TOVRELANDA__?: unknown }).__TOVRELANDA__;
});

const sent = () => shell.calls.filter((c) => c.command !== 'diagnostics_note');
const unreadable = {
  kind: 'ddi_unreadable',
  message: "The developer disk image at /tmp/empty couldn't be read: Restore/BuildManifest.plist is missing",
  hint: 'h',
  transient: false,
};

describe('importing from a folder', () => {
  test('the chooser asks for one folder, and its choice goes to ddi_import', async () => {
    shell.answers.set('plugin:dialog|open', () => '/media/usb/iOS_DDI');
    shell.answers.set('ddi_import', () => ({ path: '/data/ddi/ab12', reason: null, build: '21E219' }));
    let importing = 0;
    const result = await ddi.importDdiFolder(() => (importing += 1));
    expect(result).toEqual({ outcome: 'imported', answer: { path: '/data/ddi/ab12', reason: null, build: '21E219' } });
    expect(importing).toBe(1);
    expect(sent()).toEqual([
      { command: 'plugin:dialog|open', args: { options: { directory: true, multiple: false, title: ddi.chooserTitle } } },
      { command: 'ddi_import', args: { path: '/media/usb/iOS_DDI' } },
    ]);
  });

  test.each([
    ['names the build the image holds', { path: '/data/ddi/ab12', reason: null, build: '21E219' }, 'Developer disk image imported: build 21E219.'],
    ['without a build in its manifest, says only that it worked', { path: '/data/ddi/ab12', reason: null, build: null }, 'Developer disk image imported.'],
  ])('a good import %s', (_name, answer, words) => {
    expect(ddi.importedWords(answer)).toBe(words);
  });

  test.each([
    ['null', null],
    ['an empty text', ''],
  ])('a chooser answering %s was cancelled: nothing is imported', async (_name, answer) => {
    shell.answers.set('plugin:dialog|open', () => answer);
    let importing = 0;
    expect(await ddi.importDdiFolder(() => (importing += 1))).toEqual({ outcome: 'cancelled' });
    expect(importing).toBe(0);
    expect(sent().map((c) => c.command)).toEqual(['plugin:dialog|open']);
  });

  test.each([
    ["the loader's report passes unchanged", unreadable, unreadable],
    ['a shell text becomes the import failure', 'invalid args `path` for command `ddi_import`', {
      kind: 'ddi_import_failed',
      message: 'The developer disk image import stopped.',
      hint: 'Choose the DDI folder again. The previous imported build is still available.',
      transient: false,
    }],
  ])('a refused import: %s', async (_name, rejection, report) => {
    shell.answers.set('plugin:dialog|open', () => '/tmp/empty');
    shell.answers.set('ddi_import', () => {
      throw rejection;
    });
    expect(await ddi.importDdiFolder()).toEqual({ outcome: 'refused', report });
  });

  test('a chooser the shell refuses is a report of its own, and nothing is imported', async () => {
    shell.answers.set('plugin:dialog|open', () => {
      throw 'Command plugin:dialog|open not allowed by ACL';
    });
    const result = await ddi.importDdiFolder();
    expect(result.outcome).toBe('refused');
    expect(result.outcome === 'refused' && result.report.kind).toBe('folder_chooser_failed');
    expect(sent().map((c) => c.command)).toEqual(['plugin:dialog|open']);
  });
});
