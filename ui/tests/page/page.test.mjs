// The built page in Chromium against the browser mock backend (dist-mock/),
// and the production build (dist/) without the window's interface.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { calls, launch, open, serve, violations } from './harness.mjs';

const root = new URL('../..', import.meta.url).pathname;
let browser;
let mock;
let production;
const shots = mkdtempSync(join(tmpdir(), 'tov-ui-shots-'));

before(async () => {
  browser = await launch();
  mock = await serve(process.env.TOV_UI_DIST_MOCK ?? join(root, 'dist-mock'));
  production = await serve(process.env.TOV_UI_DIST ?? join(root, 'dist'));
});

after(async () => {
  await browser?.close();
  mock?.server.close();
  production?.server.close();
  if (!process.env.KEEP_SHOTS) rmSync(shots, { recursive: true, force: true });
  else console.log(`screenshots in ${shots}`);
});

async function launched(page) {
  await page.getByTestId('launch').waitFor({ state: 'detached', timeout: 60000 });
}

describe('start', () => {
  test('the launch screen leaves; surfaces are launch then app; no policy violation', async () => {
    const { page, context, problems } = await open(browser, mock.url, '', { width: 1440, height: 900 });
    await launched(page);
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'diagnostics_surface' && c.args.surface === 'app'));
    const surfaces = (await calls(page, 'diagnostics_surface')).map((c) => c.args.surface);
    assert.deepEqual(surfaces, ['launch', 'app']);
    // A ready link with nothing playing needs no word.
    assert.equal(await page.getByTestId('link-chip').count(), 0);
    // The map drew its first frame with the embedded world.
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(shots, 'ready.png') });
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a retrying link shows its word and attempt counts', async () => {
    const { page, context } = await open(browser, mock.url, 'mock=retrying');
    await launched(page);
    const chip = page.getByTestId('link-chip');
    assert.equal(await chip.innerText(), 'Retrying 2/3');
    assert.match(await chip.getAttribute('class'), /\bwarn\b/);
    await context.close();
  });

  // The launch screen's own ten seconds (the harness lengthens them for every
  // other test); the mock's map source answers after twelve.
  test('a start that takes too long shows startup_timeout, then leaves once ready at 12 s', async () => {
    const { page, context, problems } = await open(browser, mock.url, 'giveup=10000&map_in=12000');
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: 15000 });
    assert.match(await alert.innerText(), /startup_timeout/);
    assert.match(await alert.innerText(), /Tovrelanda is taking longer than usual to start\./);
    assert.equal(await calls(page, 'map_source').then((c) => c.length), 1);
    // The store started long ago; only the map is missing, so the screen waits.
    assert.equal(await page.getByTestId('launch').count(), 1);
    await launched(page);
    assert.equal(await page.locator('[data-surface]').getAttribute('data-surface'), 'app');
    await page.getByRole('button', { name: 'Settings' }).waitFor();
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'diagnostics_surface' && c.args.surface === 'app'));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a map failure after the time-out replaces it and stays', async () => {
    const { page, context } = await open(browser, mock.url, 'giveup=10000&map_in=12000&mock=map.source');
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: 15000 });
    assert.match(await alert.innerText(), /startup_timeout/);
    await page.waitForFunction(() => document.querySelector('[role=alert]')?.textContent?.includes('map_config_invalid'), null, { timeout: 15000 });
    await page.waitForTimeout(1000);
    assert.equal(await page.getByTestId('launch').count(), 1);
    assert.match(await page.getByTestId('launch').getByRole('alert').innerText(), /map_config_invalid/);
    await context.close();
  });

  test('without the window interface the production page shows its start-up failure', async () => {
    const { page, context, problems } = await open(browser, production.url);
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: 10000 });
    assert.match(await alert.innerText(), /shell_unavailable/);
    // It stays: no phone appears from anywhere.
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('launch').count(), 1);
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('settings sheet', () => {
  test('opens with the focus inside, keeps Tab inside, closes on Escape and returns the focus', async () => {
    const { page, context } = await open(browser, mock.url);
    await launched(page);
    const gear = page.getByRole('button', { name: 'Settings' });
    await gear.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'dialog');
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), `tab ${i} left the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Settings');
    await context.close();
  });

  test('Escape closes it from inside the feedback field', async () => {
    const { page, context } = await open(browser, mock.url);
    await launched(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Feedback' }).click();
    await page.getByLabel('Your message').fill('Hello there, this is a test.');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await context.close();
  });

  test('units follow at once; the sample reads as the user chose', async () => {
    const { page, context } = await open(browser, mock.url);
    await launched(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await page.getByTestId('sample-coordinate').innerText(), '38.81144, -89.95316');
    assert.equal(await page.getByTestId('sample-speed').innerText(), '48.2 km/h');
    await page.getByRole('radio', { name: 'Imperial' }).click();
    await page.getByRole('radio', { name: 'mph' }).click();
    await page.getByRole('radio', { name: 'DMS' }).click();
    assert.equal(await page.getByTestId('sample-coordinate').innerText(), `38°48'41.2"N, 089°57'11.4"W`);
    assert.equal(await page.getByTestId('sample-distance').innerText(), '2.61 mi');
    await page.screenshot({ path: join(shots, 'settings-units.png') });
    // Kept across a reload.
    await page.reload();
    await launched(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.equal(await page.getByTestId('sample-speed').innerText(), '30.0 mph');
    await context.close();
  });

  test('the About page names Linux as the platform', async () => {
    const { page, context } = await open(browser, mock.url);
    await launched(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'About' }).click();
    assert.equal(await page.getByTestId('platform').innerText(), 'Linux');
    await page.getByRole('button', { name: 'Open source licenses' }).click();
    await page.getByTestId('licenses').waitFor();
    assert.match(await page.getByTestId('licenses').innerText(), /example-package-60/);
    // Laid out to read: the headings and the table as such, no Markdown signs.
    const licenses = page.getByTestId('licenses');
    assert.equal(await licenses.getByRole('heading', { name: 'Packages' }).count(), 1);
    assert.equal(await licenses.locator('table tbody tr').count(), 60);
    assert.deepEqual(await licenses.locator('th').allInnerTexts(), ['Package', 'Version', 'License', 'Used in']);
    assert.doesNotMatch(await licenses.innerText(), /[#|]|---/);
    await page.screenshot({ path: join(shots, 'licenses.png') });
    await context.close();
  });
});

// Failures of the services behind the settings pages and the search box
// read as plain words: a report's message and hint, never the shell's own
// text.
describe('service failures in plain words', () => {
  test('a failed update check shows its message and its hint', async () => {
    const { page, context } = await open(browser, mock.url, 'update=offline');
    await launched(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Updates' }).click();
    await page.getByTestId('update-hint').waitFor();
    assert.equal(await page.getByTestId('update-status').innerText(), "Couldn't check for updates: the server could not be reached");
    assert.equal(await page.getByTestId('update-hint').innerText(), 'This retries on its own. Check again once the machine is online.');
    await context.close();
  });

  test('feedback that the shell could not deliver says so in words, not in its text', async () => {
    const { page, context } = await open(browser, mock.url, 'feedback=broken');
    await launched(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Feedback' }).click();
    await page.getByLabel('Your message').fill('The route stopped halfway.');
    await page.getByRole('button', { name: 'Send' }).click();
    const notice = page.getByTestId('notice');
    await notice.waitFor();
    assert.match(await notice.innerText(), /^Your message couldn't be sent\.\s+Try again in a moment, or write to \S+@\S+\.\s+×$/);
    assert.equal(await page.getByRole('button', { name: 'Send' }).isEnabled(), true);
    await context.close();
  });

  test('a search that broke without a report says so in words', async () => {
    const { page, context } = await open(browser, mock.url, 'search=broken');
    await launched(page);
    const field = page.getByRole('combobox');
    await field.click();
    await field.fill('coffee');
    await page.getByText('Address search is unavailable right now. Try again in a moment.').waitFor();
    assert.doesNotMatch(await page.locator('#place-suggestions').innerText(), /undefined|without an answer/);
    await context.close();
  });
});

describe('input guards', () => {
  async function recordDefaults(page, type) {
    await page.evaluate((t) => {
      window.__defaults = [];
      window.addEventListener(t, (e) => window.__defaults.push(e.defaultPrevented));
    }, type);
  }

  test('zoom shortcuts do nothing', async () => {
    const { page, context } = await open(browser, mock.url);
    await launched(page);
    await recordDefaults(page, 'keydown');
    for (const key of ['Control+Equal', 'Control+Minus', 'Control+Digit0', 'Control+Shift+Equal']) await page.keyboard.press(key);
    const seen = await page.evaluate(() => window.__defaults);
    assert.ok(seen.filter(Boolean).length >= 4, JSON.stringify(seen));
    await context.close();
  });

  test('Control-wheel over the onboarding overlay does nothing', async () => {
    const { page, context } = await open(browser, mock.url, 'onboarding=welcome');
    await page.getByTestId('onboarding').waitFor();
    await recordDefaults(page, 'wheel');
    await page.mouse.move(700, 450);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -120);
    await page.keyboard.up('Control');
    await page.waitForFunction(() => window.__defaults.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__defaults), [true]);
    await context.close();
  });

  test('the context menu opens only on inputs', async () => {
    const { page, context } = await open(browser, mock.url);
    await launched(page);
    await recordDefaults(page, 'contextmenu');
    await page.mouse.click(400, 400, { button: 'right' });
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Feedback' }).click();
    await page.getByLabel('Your message').click({ button: 'right' });
    assert.deepEqual(await page.evaluate(() => window.__defaults), [true, false]);
    await context.close();
  });
});
