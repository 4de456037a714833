// A developer disk image that couldn't be downloaded, in Chromium against the
// browser mock backend: device setup and the Device panel offer "Choose a
// folder…" beside "Try again", say which stage stopped, and once a folder is
// imported say so with its build and connect the phone again by themselves.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { calls, launch, open, serve, violations } from './harness.mjs';

const root = new URL('../..', import.meta.url).pathname;
const udid = '00008110-001A2B3C4D5E801E';
const downloadFailed = "The developer disk image couldn't be downloaded.";
const importedWords = 'Developer disk image imported: build 21E219.';
let browser;
let mock;
const shots = mkdtempSync(join(tmpdir(), 'tov-ui-ddi-shots-'));

before(async () => {
  browser = await launch();
  mock = await serve(process.env.TOV_UI_DIST_MOCK ?? join(root, 'dist-mock'));
});

after(async () => {
  await browser?.close();
  mock?.server.close();
  if (!process.env.KEEP_SHOTS) rmSync(shots, { recursive: true, force: true });
  else console.log(`screenshots in ${shots}`);
});

/** The main screen with the tour done, its launch screen gone. */
async function main(query) {
  const opened = await open(browser, mock.url, query);
  await opened.page.evaluate(() => localStorage.setItem('tovrelanda.tour', JSON.stringify({ v: 1, complete: true })));
  await opened.page.reload();
  await opened.page.getByTestId('launch').waitFor({ state: 'detached', timeout: 60000 });
  return opened;
}

/** The labels of the visible buttons inside `scope`. */
async function buttons(scope) {
  return scope.locator('button:visible').allInnerTexts();
}

describe('device setup without a download', () => {
  test('the failed download stops on its own stage, offers a folder, and a good import walks on to ready', async () => {
    // The download fails 300 ms after the session opened, while the first
    // stage is still on display.
    const { page, context, problems } = await open(browser, mock.url, 'onboarding=waiting&mock=detached&ddi=failed&ddi_wait=300&folder=/media/usb/iOS_DDI');
    const overlay = page.getByTestId('onboarding');
    await page.getByRole('heading', { name: 'Test iPhone' }).waitFor({ timeout: 10000 });
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('heading', { name: 'Setting up...' }).waitFor();
    const failure = page.getByTestId('connect-failure');
    await failure.waitFor({ timeout: 15000 });
    assert.match(await failure.innerText(), new RegExp(downloadFailed.replace('.', '\\.')));
    // The cross is on the stage that failed, and the title says setup stopped.
    assert.equal(await page.getByTestId('reel-row').innerText(), 'Developer disk image');
    assert.equal(await overlay.locator('h1').innerText(), 'Setup stopped.');
    // Both ways on: a folder, or another try.
    assert.deepEqual((await buttons(failure)).sort(), ['Choose a folder…', 'Try again']);
    await page.screenshot({ path: join(shots, 'setup-download-failed.png') });

    await failure.getByRole('button', { name: 'Choose a folder…' }).click();
    // The import says what it brought while the new attempt runs.
    await page.getByTestId('ddi-imported').filter({ hasText: importedWords }).waitFor({ timeout: 10000 });
    assert.equal(await overlay.locator('h1').innerText(), 'Setting up...');
    assert.deepEqual((await calls(page, 'ddi_import')).map((c) => c.args.path), ['/media/usb/iOS_DDI']);
    // A new attempt of its own, which reaches ready and ends the setup.
    await overlay.waitFor({ state: 'detached', timeout: 30000 });
    assert.deepEqual((await calls(page, 'session_open')).map((c) => c.args.udid), [udid, udid]);
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the Device panel without a download', () => {
  test('a failed download offers a folder beside Try again; a good import is named and the phone connects again', async () => {
    const { page, context, problems } = await main('mock=detached&ddi=failed&ddi_wait=300&folder=/media/usb/iOS_DDI');
    await page.getByRole('button', { name: 'Device', exact: true }).click();
    const panel = page.getByTestId('device-panel');
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    const reason = panel.getByTestId('link-reason');
    await reason.filter({ hasText: downloadFailed }).waitFor({ timeout: 10000 });
    const offered = await buttons(panel.locator('.actions'));
    assert.ok(offered.includes('Try again') && offered.includes('Choose a folder…'), offered.join(', '));
    await page.screenshot({ path: join(shots, 'panel-download-failed.png') });

    await panel.getByRole('button', { name: 'Choose a folder…' }).click();
    await page.getByTestId('notice').filter({ hasText: importedWords }).waitFor({ timeout: 10000 });
    // Connected again without a Disconnect and Connect: the old failure goes.
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'reconnect'));
    assert.deepEqual((await calls(page, 'reconnect')).map((c) => c.args.udid), [udid]);
    await reason.waitFor({ state: 'detached', timeout: 10000 });
    await panel.getByRole('button', { name: 'Disconnect' }).waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Choose a folder…' }).count(), 0);
    assert.equal((await calls(page, 'session_open')).length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('an import on the Settings Device page names its build and connects a phone stopped for want of it', async () => {
    const { page, context, problems } = await main('mock=detached&ddi=failed&ddi_wait=300&folder=/media/usb/iOS_DDI');
    await page.getByRole('button', { name: 'Device', exact: true }).click();
    const panel = page.getByTestId('device-panel');
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    await panel.getByTestId('link-reason').filter({ hasText: downloadFailed }).waitFor({ timeout: 10000 });

    await page.getByRole('button', { name: 'Settings' }).click();
    const sheet = page.getByRole('dialog', { name: 'Settings' });
    await sheet.getByRole('button', { name: 'Device', exact: true }).click();
    const folder = sheet.getByTestId('ddi-folder');
    await folder.getByRole('button', { name: 'Choose a folder…' }).click();
    assert.equal(await folder.getByTestId('ddi-imported').innerText({ timeout: 10000 }), importedWords);
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'reconnect'));
    assert.deepEqual((await calls(page, 'reconnect')).map((c) => c.args.udid), [udid]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a refused folder shows the words of its refusal, and nothing connects again', async () => {
    const { page, context } = await main('mock=detached&ddi=failed&ddi_wait=300&folder=/tmp/empty');
    await page.getByRole('button', { name: 'Device', exact: true }).click();
    const panel = page.getByTestId('device-panel');
    await panel.getByRole('button', { name: 'Connect', exact: true }).click();
    await panel.getByTestId('link-reason').filter({ hasText: downloadFailed }).waitFor({ timeout: 10000 });
    await panel.getByRole('button', { name: 'Choose a folder…' }).click();
    const refusal = panel.getByTestId('ddi-refusal');
    await refusal.waitFor({ timeout: 10000 });
    assert.match(await refusal.innerText(), /The folder \/tmp\/empty holds no Restore\/BuildManifest\.plist\./);
    assert.equal(await panel.getByTestId('ddi-imported').count(), 0);
    assert.equal((await calls(page, 'reconnect')).length, 0);
    await context.close();
  });
});
