// The main screen in Chromium against the browser mock backend: pins and
// their callout, the route editor, search, the device panel, onboarding and
// the tour, and the map's own failures.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { calls, launch, open, serve, violations } from './harness.mjs';

const root = new URL('../..', import.meta.url).pathname;
let browser;
let mock;
const shots = mkdtempSync(join(tmpdir(), 'tov-ui-map-shots-'));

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

async function launched(page) {
  await page.getByTestId('launch').waitFor({ state: 'detached', timeout: 60000 });
}

/** Opens the main screen with the tour already done, so that its card stays
 *  out of the way, unless the test is about the tour. */
async function main(query = '', { tourDone = true, viewport } = {}) {
  const opened = await open(browser, mock.url, query, viewport);
  if (tourDone) {
    await opened.page.evaluate(() => localStorage.setItem('tovrelanda.tour', JSON.stringify({ v: 1, complete: true })));
    await opened.page.reload();
  }
  await launched(opened.page);
  return opened;
}

const count = async (page, command) => (await calls(page, command)).length;

/** The boxes on screen of the layers that float over the map, by name:
 *  "tour", "notice0"… (shown notices only), "dock", "central", "callout". */
async function floating(page) {
  return page.evaluate(() => {
    const out = {};
    const add = (name, node) => {
      if (!node || getComputedStyle(node).visibility === 'hidden') return;
      const r = node.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) out[name] = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    add('tour', document.querySelector('[data-testid=tour]'));
    document.querySelectorAll('[data-testid=notice]').forEach((n, i) => n.getAttribute('aria-hidden') !== 'true' && add(`notice${i}`, n));
    add('dock', document.querySelector('aside.dock'));
    add('central', document.querySelector('[data-testid=map-notice]'));
    add('callout', document.querySelector('[role=dialog][aria-label=Location]'));
    return out;
  });
}

/** Fails for every pair of these layers whose boxes share any area. */
function assertApart(boxes, names, where) {
  const present = names.filter((n) => boxes[n]);
  for (let i = 0; i < present.length; i += 1) {
    for (let j = i + 1; j < present.length; j += 1) {
      const a = boxes[present[i]];
      const b = boxes[present[j]];
      const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      assert.ok(apart, `${where}: ${present[i]} ${JSON.stringify(a)} overlaps ${present[j]} ${JSON.stringify(b)}`);
    }
  }
}

/** The element a click at the middle of `selector` would reach is inside it. */
async function reachable(page, selector) {
  return page.evaluate((s) => {
    const node = document.querySelector(s);
    if (!node) return false;
    const r = node.getBoundingClientRect();
    return node.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  }, selector);
}

describe('quick location', () => {
  test('a right-click drops a pin named by the reverse lookup; Activate waits for a ready link and sends the clicked point', async () => {
    const { page, context, problems } = await main('mock=connecting.dvt');
    await page.mouse.click(520, 300, { button: 'right' });
    const callout = page.getByRole('dialog', { name: 'Location' });
    await callout.waitFor();
    await page.locator('.pin--provisional').waitFor();
    await page.getByText('201 Hillsboro Avenue, Edwardsville').waitFor();
    const activate = callout.getByRole('button', { name: 'Activate' });
    assert.equal(await activate.isDisabled(), true);
    assert.match(await callout.innerText(), /Your iPhone is still connecting\./);
    await page.screenshot({ path: join(shots, 'callout-connecting.png') });
    await page.evaluate(() => window.__mockSetLink({ link: 'ready' }));
    await page.waitForFunction(() => !document.querySelector('[role=dialog] button[data-kind=primary]')?.disabled);
    await activate.click();
    const [reverse] = await calls(page, 'places_reverse');
    const [sent] = await calls(page, 'set_location');
    assert.deepEqual(sent.args.at, reverse.args.at);
    await callout.waitFor({ state: 'detached' });
    await page.locator('.pin--provisional').waitFor({ state: 'detached' });
    // The phone's live point shows on the map and in the panel.
    await page.locator('.live-dot').waitFor();
    await page.getByTestId('quick-live').waitFor();
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a marked pin keeps its place in the list until it is deleted from its callout', async () => {
    const { page, context } = await main();
    await page.mouse.click(600, 320, { button: 'right' });
    await page.getByRole('button', { name: 'Mark' }).click();
    const dock = page.getByTestId('dock-quick');
    await dock.getByText('Marked').waitFor();
    await page.mouse.click(300, 500);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.locator('.pin--marked').click();
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.locator('.pin--marked').waitFor({ state: 'detached' });
    assert.equal(await dock.getByText('Marked').count(), 0);
    await context.close();
  });
});

describe('routes', () => {
  test('two quick clicks plan once after the pause; Start waits for the plan', async () => {
    const { page, context } = await main('plan=slow');
    await page.getByRole('button', { name: 'Routes', exact: true }).click();
    await page.mouse.click(450, 300, { button: 'right' });
    await page.mouse.click(600, 360, { button: 'right' });
    const start = page.getByRole('button', { name: 'Start route' });
    await start.waitFor();
    // Planning: the straight path must not be what plays.
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'plan_route'));
    assert.equal(await start.isDisabled(), true);
    assert.equal(await page.getByTestId('route-note').innerText(), 'Finding roads…');
    await page.waitForFunction(() => !document.querySelector('[data-tour=start] button')?.disabled, null, { timeout: 10000 });
    assert.equal(await count(page, 'plan_route'), 1);
    assert.equal((await calls(page, 'plan_route'))[0].args.waypoints.length, 2);
    await start.click();
    const [started] = await calls(page, 'start_route');
    assert.equal(started.args.plan.mode, 'driving');
    assert.ok(started.args.plan.points.length >= 2);
    await page.getByTestId('route-live').waitFor();
    await context.close();
  });

  // From the panel's default, Drive, to each profile: the plan asks for its
  // roads and the route plays at its own speed (the settings' defaults).
  for (const [label, mode, speed] of [
    ['Cycle', 'cycling', 4.7],
    ['Walk', 'walking', 1.4],
    ['Drive', 'driving', 13.4],
  ]) {
    test(`${label}: the plan asks for ${mode} roads and Start sends ${speed} m/s`, async () => {
      const { page, context, problems } = await main();
      await page.getByRole('button', { name: 'Routes', exact: true }).click();
      const dock = page.getByTestId('dock-routes');
      await dock.getByRole('radio', { name: label }).click();
      await page.mouse.click(450, 300, { button: 'right' });
      await page.mouse.click(600, 360, { button: 'right' });
      const start = page.getByRole('button', { name: 'Start route' });
      await page.waitForFunction(() => !document.querySelector('[data-tour=start] button')?.disabled, null, { timeout: 10000 });
      const plans = await calls(page, 'plan_route');
      assert.ok(plans.length >= 1);
      assert.deepEqual([...new Set(plans.map((c) => c.args.mode))], [mode]);
      await start.click();
      await page.getByTestId('route-live').waitFor();
      const [started] = await calls(page, 'start_route');
      assert.equal(started.args.plan.mode, mode);
      assert.equal(started.args.plan.speed_mps, speed);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test('a right-click on the first of three waypoints closes the loop: four waypoints go to planning', async () => {
    const { page, context } = await main();
    await page.getByRole('button', { name: 'Routes', exact: true }).click();
    for (const [x, y] of [
      [420, 260],
      [620, 280],
      [540, 430],
    ]) {
      await page.mouse.click(x, y, { button: 'right' });
      await page.waitForTimeout(150);
    }
    await page.waitForTimeout(300);
    await page.mouse.click(426, 264, { button: 'right' });
    await page.waitForFunction(() => (window.__mockCalls ?? []).filter((c) => c.command === 'plan_route').some((c) => c.args.waypoints.length === 4));
    const last = (await calls(page, 'plan_route')).at(-1).args.waypoints;
    assert.equal(last.length, 4);
    assert.deepEqual(last[3], last[0]);
    assert.equal(await page.getByTestId('waypoints').locator('li').count(), 3);
    await page.screenshot({ path: join(shots, 'route-loop.png') });
    await context.close();
  });

  test('a live route shows its progress and elapsed time rising', async () => {
    const { page, context } = await main('mock=live.route');
    await page.getByRole('button', { name: 'Routes', exact: true }).click();
    const elapsed = page.getByTestId('route-elapsed');
    await elapsed.waitFor();
    const first = await elapsed.innerText();
    const progress = await page.getByTestId('route-progress').innerText();
    await page.waitForFunction((before) => document.querySelector('[data-testid=route-elapsed]')?.textContent !== before, first, { timeout: 5000 });
    const seconds = (t) => t.split(':').reduce((s, part) => s * 60 + Number(part), 0);
    assert.ok(seconds(await elapsed.innerText()) > seconds(first));
    assert.ok(parseInt(await page.getByTestId('route-progress').innerText(), 10) >= parseInt(progress, 10));
    assert.equal(await page.getByTestId('link-chip').innerText(), 'Live');
    await page.screenshot({ path: join(shots, 'route-live.png') });
    await context.close();
  });
});

describe('search', () => {
  test('a town name lists places; the arrows move; Enter flies there and the recent list keeps it', async () => {
    const { page, context, problems } = await main();
    const field = page.getByRole('combobox', { name: 'Search an address, place or category' });
    await field.click();
    // One input event: keystrokes on a busy machine can be further apart
    // than the typing pause and search a prefix first (the unit tables time
    // the pause itself).
    await field.fill('Edwardsville');
    const options = page.getByRole('option');
    await options.first().waitFor();
    assert.equal(await options.count(), 3);
    assert.deepEqual((await calls(page, 'places_search')).map((c) => c.args.query), ['Edwardsville']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await field.getAttribute('aria-activedescendant'), 'place-option-1');
    assert.equal(await options.nth(1).getAttribute('aria-selected'), 'true');
    await page.keyboard.press('ArrowUp');
    assert.equal(await field.getAttribute('aria-activedescendant'), 'place-option-0');
    await page.keyboard.press('Enter');
    const callout = page.getByRole('dialog', { name: 'Location' });
    await callout.waitFor();
    assert.match(await callout.innerText(), /118 North Main Street, Edwardsville, Illinois 62025/);
    assert.equal(await field.inputValue(), '118 North Main Street');
    assert.equal(await count(page, 'places_reverse'), 0);
    await page.screenshot({ path: join(shots, 'search-found.png') });
    // Empty field, focused anew: the recent place, tagged by kind.
    await field.fill('');
    await page.mouse.click(300, 600);
    await field.click();
    await options.first().waitFor();
    assert.equal(await options.count(), 1);
    assert.match(await options.first().innerText(), /118 North Main Street[\s\S]*Address/);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tovrelanda.recent-places')));
    assert.equal(stored[0].label, '118 North Main Street');
    assert.equal(stored[0].distance_metres, null);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a slow answer to an older text never replaces the newer list', async () => {
    const { page, context } = await main('search=slow');
    const field = page.getByRole('combobox');
    await field.click();
    await field.pressSequentially('11');
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'places_search'));
    await field.pressSequentially('8 N');
    await page.getByRole('option').first().waitFor();
    assert.equal(await page.getByRole('option').count(), 1);
    // The answer for "11" (two places) arrives later and is dropped.
    await page.waitForTimeout(1800);
    assert.equal(await page.getByRole('option').count(), 1);
    assert.match(await page.getByRole('option').first().innerText(), /118 North Main Street/);
    await context.close();
  });

  test('a failed search shows its report in the panel and keeps the text', async () => {
    const { page, context } = await main('search=down');
    const field = page.getByRole('combobox');
    await field.click();
    await field.pressSequentially('coffee');
    await page.getByText('Address search is unavailable right now. Check your internet connection and try again.').waitFor();
    assert.equal(await field.inputValue(), 'coffee');
    assert.equal(await page.getByTestId('notice').count(), 0);
    await context.close();
  });

  test('two numbers that are no point are refused at once, in the coordinate\'s words; nothing is asked', async () => {
    const { page, context } = await main();
    const field = page.getByRole('combobox');
    await field.click();
    for (const [text, words] of [
      ['91, 200', 'Latitude 91 is out of range: it must be between -90 and 90. Pick a point on the map.'],
      ['nan, 1', 'Latitude and longitude must be finite numbers. Pick a point on the map.'],
    ]) {
      await field.fill(text);
      await page.getByText(words).waitFor({ timeout: 2000 });
    }
    await page.keyboard.press('Enter');
    await page.waitForTimeout(400);
    assert.equal(await count(page, 'places_search'), 0);
    await context.close();
  });

  test('a 10,000-character query is cut to 512 characters before it is sent', async () => {
    const { page, context } = await main();
    const field = page.getByRole('combobox');
    await field.click();
    await field.fill('𝔸'.repeat(10000));
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'places_search'));
    const [sent] = await calls(page, 'places_search');
    assert.equal([...sent.args.query].length, 512);
    assert.equal(sent.args.query, '𝔸'.repeat(512));
    await context.close();
  });

  test('a point at the pole on the antimeridian draws its pin and callout together, in the window', async () => {
    const { page, context, problems } = await main();
    const field = page.getByRole('combobox');
    await field.click();
    await field.fill('-90, 180');
    await page.getByRole('option').first().waitFor();
    await page.keyboard.press('Enter');
    const callout = page.getByRole('dialog', { name: 'Location' });
    await callout.waitFor();
    // The flight, then one more frame for the callout to follow it.
    await page.waitForFunction(
      () => {
        const pin = document.querySelector('.pin')?.getBoundingClientRect();
        const before = window.__lastPin;
        window.__lastPin = pin && `${pin.left},${pin.top}`;
        return pin && before === window.__lastPin;
      },
      null,
      { polling: 500, timeout: 30000 },
    );
    await page.screenshot({ path: join(shots, 'pole.png') });
    const [pin, box] = await page.evaluate(() =>
      ['.pin', '[role=dialog][aria-label=Location]'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      }),
    );
    const view = page.viewportSize();
    // The pin's point (its bottom middle) is in the window, the callout
    // wholly inside it and next to the pin.
    const tip = { x: (pin.left + pin.right) / 2, y: pin.bottom };
    assert.ok(tip.x >= 0 && tip.x <= view.width + 1 && tip.y >= 0 && tip.y <= view.height + 1, `pin at ${JSON.stringify(pin)}`);
    assert.ok(box.left >= 0 && box.right <= view.width && box.top >= 0 && box.bottom <= view.height, `callout at ${JSON.stringify(box)}`);
    const gapX = Math.max(0, box.left - pin.right, pin.left - box.right);
    const gapY = Math.max(0, box.top - pin.bottom, pin.top - box.bottom);
    assert.ok(gapX <= 20 && gapY <= 20, `pin ${JSON.stringify(pin)} far from callout ${JSON.stringify(box)}`);
    assert.match(await callout.innerText(), /-90\.00000, 180\.00000/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('device panel', () => {
  test('one device and several: rows, badges, connect all, and closing the others when going back to one', async () => {
    const { page, context } = await main('devices=2');
    await page.getByRole('button', { name: 'Device', exact: true }).click();
    const panel = page.getByTestId('device-panel');
    await panel.waitFor();
    assert.equal(await panel.locator('.phone').count(), 1);
    assert.match(await panel.innerText(), /Test iPhone/);
    assert.equal(await panel.getByRole('button', { name: 'Disconnect' }).count(), 1);
    await panel.getByRole('radio', { name: 'Multiple devices' }).click();
    assert.equal(await panel.locator('.phone').count(), 2);
    assert.equal(await panel.locator('.badge').count(), 1);
    assert.equal(await panel.locator('.badge').innerText(), 'Ready');
    await panel.getByRole('button', { name: 'Connect all', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=device-panel] .badge').length === 2);
    const opened = await calls(page, 'session_open');
    assert.deepEqual(
      opened.map((c) => c.args.udid),
      ['00008120-0009F1E2D3C4B02E'],
    );
    await page.screenshot({ path: join(shots, 'device-multiple.png') });
    // Back to one device: the selected phone stays, the other closes.
    await panel.locator('.phone', { hasText: 'Second iPhone' }).click();
    await panel.getByRole('radio', { name: 'One device' }).click();
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'session_close'));
    assert.deepEqual(
      (await calls(page, 'session_close')).map((c) => c.args.udid),
      ['00008110-001A2B3C4D5E801E'],
    );
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=device-panel] .phone').length === 1);
    assert.match(await panel.innerText(), /Second iPhone/);
    await context.close();
  });

  test('a faulted link shows its kind with the support actions', async () => {
    const { page, context } = await main('mock=fault');
    await page.getByRole('button', { name: 'Device', exact: true }).click();
    const reason = page.getByTestId('link-reason');
    await reason.waitFor();
    assert.match(await reason.innerText(), /That iPhone is no longer connected\.[\s\S]*device_gone/);
    await reason.getByRole('button', { name: 'Copy details' }).click();
    await page.getByText('Support details copied.').waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    assert.deepEqual((await calls(page, 'reconnect')).map((c) => c.args.udid), ['00008110-001A2B3C4D5E801E']);
    await context.close();
  });
});

describe('a phone that goes away', () => {
  test('unplugged during a route: a notice that stays says so, how far the route got and what the phone keeps; plugged back, its Connect opens the session', async () => {
    const { page, context, problems } = await main('mock=live.route', { viewport: { width: 1440, height: 900 } });
    await page.getByRole('button', { name: 'Routes', exact: true }).click();
    // A few of the mock's one-second ticks along the route.
    await page.waitForFunction(() => /^[1-9]/.test(document.querySelector('[data-testid=route-progress]')?.textContent ?? ''));
    await page.evaluate(() => window.__mockUnplug());
    const notice = page.getByTestId('notice').filter({ hasText: 'Test iPhone was disconnected.' });
    await notice.waitFor();
    const words = await notice.innerText();
    assert.match(words, /The route stopped after (\d+ m|\d\.\d\d km) of 4\.20 km \(\d+%\)\./);
    assert.match(words, /The iPhone keeps its last simulated position until it is reconnected and reset or deactivated\./);
    assert.equal(await notice.getByRole('button', { name: 'Connect' }).count(), 0);
    await page.waitForTimeout(300); // the notice's arrival
    await page.screenshot({ path: join(shots, 'unplugged.png') });

    await page.evaluate(() => window.__mockPlug());
    const connect = notice.getByRole('button', { name: 'Connect' });
    await connect.waitFor();
    await page.screenshot({ path: join(shots, 'plugged-back.png') });
    await connect.click();
    await notice.waitFor({ state: 'detached' });
    assert.deepEqual(
      (await calls(page, 'session_open')).map((c) => c.args.udid),
      ['00008110-001A2B3C4D5E801E'],
    );
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('onboarding', () => {
  test('welcome, plug, waiting, connecting, and a Developer Mode failure leading to the walkthrough', async () => {
    const { page, context, problems } = await open(browser, mock.url, 'onboarding=welcome&mock=devmode');
    const overlay = page.getByTestId('onboarding');
    await overlay.waitFor();
    await page.getByRole('heading', { name: "Hey there. Let's get started." }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Plug in your iPhone.' }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    // The step asks for the device watch (the store asked once at start);
    // the phone arrives with it.
    await page.waitForFunction(() => (window.__mockCalls ?? []).filter((c) => c.command === 'devices_watching').length >= 2);
    await page.getByRole('heading', { name: 'Test iPhone' }).waitFor({ timeout: 10000 });
    // The phone's line reads as the device panel's.
    assert.equal(await page.getByTestId('phone-line').innerText(), 'iPhone 15 · iOS 17.5');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('heading', { name: 'Setting up...' }).waitFor();
    const failure = page.getByTestId('connect-failure');
    await failure.waitFor({ timeout: 10000 });
    assert.match(await failure.innerText(), /Your iPhone doesn't have Developer Mode enabled\./);
    assert.equal(await page.getByTestId('reel-row').innerText(), 'Developer Mode');
    await page.screenshot({ path: join(shots, 'onboarding-devmode.png') });
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Open your settings and follow the steps below to enable Developer Mode.' }).waitFor();
    assert.deepEqual((await calls(page, 'developer_mode_reveal')).map((c) => c.args.udid), ['00008110-001A2B3C4D5E801E']);
    const record = await page.evaluate(() => JSON.parse(localStorage.getItem('tovrelanda.onboarding')));
    assert.deepEqual(record, { v: 1, complete: false, step: 'devmode_walkthrough', attempts: 1 });
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a fault left by an earlier session does not fail the new attempt', async () => {
    const { page, context } = await open(browser, mock.url, 'onboarding=waiting&mock=fault&walk=1');
    await page.getByRole('heading', { name: 'Test iPhone' }).waitFor({ timeout: 10000 });
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('heading', { name: 'Setting up...' }).waitFor();
    // The first stage gets its full time and then gives way to the next.
    await page.getByText('Developer disk image').waitFor({ timeout: 8000 });
    assert.equal(await page.getByTestId('connect-failure').count(), 0);
    await context.close();
  });
});

describe('tour', () => {
  test('advances with what the user does; Skip tour stores its record', async () => {
    const { page, context } = await main('', { tourDone: false });
    const card = page.getByTestId('tour');
    await card.waitFor();
    // The phone was ready already: six steps from "drop".
    await page.getByRole('heading', { name: 'Drop a location' }).waitFor();
    assert.match(await card.innerText(), /1 of 6/);
    await page.mouse.click(560, 300, { button: 'right' });
    await page.getByRole('heading', { name: 'Send it to your iPhone' }).waitFor();
    assert.match(await card.innerText(), /2 of 6/);
    await page.getByRole('button', { name: 'Mark' }).click();
    await page.getByRole('heading', { name: 'Plan a route' }).waitFor();
    await page.getByRole('button', { name: 'Routes', exact: true }).click();
    await page.getByRole('heading', { name: 'Add waypoints' }).waitFor();
    await page.screenshot({ path: join(shots, 'tour-waypoints.png') });
    await card.getByRole('button', { name: 'Skip tour' }).click();
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('tovrelanda.tour'))), { v: 1, complete: true });
    await page.reload();
    await launched(page);
    await page.waitForTimeout(500);
    assert.equal(await card.count(), 0);
    await context.close();
  });
});

describe('wheel and touchpad on Linux', () => {
  const camera = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('tovrelanda.camera') ?? 'null'));

  test('a two-finger touchpad scroll pans the map; a mouse wheel notch zooms it', async () => {
    const { page, context } = await main();
    assert.equal(await page.evaluate(() => navigator.userAgent.includes('Linux')), true);
    // A known start camera.
    await page.evaluate(() => localStorage.setItem('tovrelanda.camera', JSON.stringify({ center: [-89.95, 38.81], zoom: 12 })));
    await page.reload();
    await launched(page);
    await page.evaluate(() => localStorage.removeItem('tovrelanda.camera'));
    await page.mouse.move(400, 340);
    // A touchpad's small fractional steps, on both axes, as WebKitGTK hands
    // them over from a touchpad's smooth scrolling.
    for (const [x, y] of [[0, 4.7357], [5.7362, 14.2], [0, 33.1357], [11.4638, 42.6], [0, 23.6643]]) await page.mouse.wheel(x, y);
    await page.waitForFunction(() => localStorage.getItem('tovrelanda.camera') !== null, null, { timeout: 10000 });
    await page.waitForTimeout(800);
    const panned = await camera(page);
    assert.equal(panned.zoom, 12, 'a pan keeps the zoom');
    // Scrolled down and right: the view moved south and east.
    assert.ok(panned.center[1] < 38.81 && panned.center[0] > -89.95, `centre ${panned.center}`);
    // One mouse notch after a pause: a zoom out.
    await page.evaluate(() => localStorage.removeItem('tovrelanda.camera'));
    await page.mouse.wheel(0, 120);
    await page.waitForFunction(() => localStorage.getItem('tovrelanda.camera') !== null, null, { timeout: 10000 });
    await page.waitForTimeout(800);
    const zoomed = await camera(page);
    assert.ok(zoomed.zoom < 11.95, `zoom 12 -> ${zoomed.zoom}`);
    await context.close();
  });
});

// At the window's default size and at its minimum, no notice, tour card or
// dock lies over another.
describe('nothing covers anything', () => {
  const notices = (boxes) => Object.keys(boxes).filter((n) => n.startsWith('notice'));

  for (const [width, height] of [
    [1440, 900],
    [1024, 680],
  ]) {
    const viewport = { width, height };

    test(`${width}x${height}: the tour's last card and the Routes panel beside the reports notice`, async () => {
      const { page, context, problems } = await main('reports=new', { tourDone: false, viewport });
      await page.getByTestId('notice').waitFor();
      await page.getByRole('heading', { name: 'Drop a location' }).waitFor();
      await page.mouse.click(width / 2 - 100, height / 2 - 40, { button: 'right' });
      await page.getByRole('button', { name: 'Mark' }).click();
      await page.getByRole('button', { name: 'Routes', exact: true }).click();
      await page.getByRole('heading', { name: 'Add waypoints' }).waitFor();
      await page.mouse.click(width / 2 - 150, height / 2, { button: 'right' });
      await page.waitForTimeout(200);
      await page.mouse.click(width / 2 + 50, height / 2 + 60, { button: 'right' });
      const card = page.getByTestId('tour');
      await page.getByRole('heading', { name: 'Start the route' }).waitFor();
      await card.getByRole('button', { name: 'Next' }).click();
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      assert.match(await card.innerText(), /6 of 6/);
      // Past the card's entry and the dock's growth.
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(shots, `tour-last-${width}.png`) });
      let boxes = await floating(page);
      assert.equal(notices(boxes).length, 1, JSON.stringify(boxes));
      assertApart(boxes, ['tour', 'dock', 'callout', ...notices(boxes)], 'last card');
      assert.ok(await reachable(page, '[data-testid=tour] button[data-kind=primary]'), 'Done is covered');
      assert.ok(await reachable(page, '[data-testid=notice] button'), "the notice's dismiss is covered");

      await card.getByRole('button', { name: 'Done' }).click();
      await card.waitFor({ state: 'detached' });
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shots, `routes-notice-${width}.png`) });
      boxes = await floating(page);
      assertApart(boxes, ['dock', 'callout', ...notices(boxes)], 'routes panel');
      assert.ok(await reachable(page, 'aside.dock .panel-heading'), 'the Routes heading is covered');
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`${width}x${height}: with the Routes panel open a red map-pack notice never gives way to the plain reports notice`, async () => {
      const { page, context, problems } = await main('map=local&mock=map.damaged&reports=new', { viewport });
      const fault = page.getByTestId('notice').filter({ hasText: "The map pack half.pmtiles couldn't be read" });
      await fault.waitFor({ state: 'attached' });
      await page.getByTestId('notice').filter({ hasText: 'anonymous error reports' }).waitFor({ state: 'attached' });
      await page.getByRole('button', { name: 'Routes', exact: true }).click();
      await page.mouse.click(width / 2 - 150, height / 2, { button: 'right' });
      await page.waitForTimeout(200);
      await page.mouse.click(width / 2 + 50, height / 2 + 60, { button: 'right' });
      await page.getByRole('button', { name: 'Start route' }).waitFor();
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(shots, `routes-fault-${width}.png`) });
      // Every notice with its tier and whether it is on show.
      const stack = await page.$$eval('[data-testid=notice]', (nodes) =>
        nodes.map((n) => ({ tier: ['fault', 'warn', 'plain'].find((t) => n.classList.contains(t)), shown: n.getAttribute('aria-hidden') !== 'true' })),
      );
      assert.equal(await fault.getAttribute('aria-hidden'), null, `the fault is hidden: ${JSON.stringify(stack)}`);
      const rank = { fault: 2, warn: 1, plain: 0 };
      const lowestShown = Math.min(...stack.filter((n) => n.shown).map((n) => rank[n.tier]));
      const highestHidden = Math.max(-1, ...stack.filter((n) => !n.shown).map((n) => rank[n.tier]));
      assert.ok(highestHidden <= lowestShown, `a lower tier is shown over a higher one: ${JSON.stringify(stack)}`);
      const boxes = await floating(page);
      assert.ok(notices(boxes).length >= 1, JSON.stringify(boxes));
      assertApart(boxes, ['dock', 'callout', ...notices(boxes)], 'routes panel with the fault');
      assert.ok(await reachable(page, '[data-testid=notice].fault button[aria-label="Dismiss notification"]'), "the fault's dismiss is covered");
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`${width}x${height}: the reports notice stays under the setup screens`, async () => {
      const opened = await open(browser, mock.url, 'reports=new&devices=2', viewport);
      const { page, context, problems } = opened;
      await page.evaluate(() => {
        localStorage.setItem('tovrelanda.tour', JSON.stringify({ v: 1, complete: true }));
        localStorage.setItem('tovrelanda.settings', JSON.stringify({ deviceMode: 'multiple' }));
      });
      await page.reload();
      await launched(page);
      const notice = page.getByTestId('notice').filter({ hasText: 'anonymous error reports' });
      await notice.waitFor();
      await page.getByRole('button', { name: 'Device', exact: true }).click();
      await page.getByRole('button', { name: 'Device setup' }).click();
      const overlay = page.getByTestId('onboarding');
      await overlay.waitFor();
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(shots, `setup-notice-${width}.png`) });
      // The notice is still in the page, under the overlay: at its middle and
      // near each of its corners the element on top is the overlay's.
      const box = await notice.boundingBox();
      assert.ok(box && box.width > 0, 'the notice left the page');
      const tops = await page.evaluate(({ x, y, w, h }) => {
        const points = [[x + w / 2, y + h / 2], [x + 4, y + 4], [x + w - 4, y + 4], [x + 4, y + h - 4], [x + w - 4, y + h - 4]];
        const overlay = document.querySelector('[data-testid=onboarding]');
        return points.map(([px, py]) => overlay.contains(document.elementFromPoint(px, py)));
      }, { x: box.x, y: box.y, w: box.width, h: box.height });
      assert.deepEqual(tops, [true, true, true, true, true], 'the notice lies over the setup screen');
      for (const name of ['Continue', 'Back to the app']) {
        const button = overlay.getByRole('button', { name });
        const b = await button.boundingBox();
        const reached = await page.evaluate(([x, y, label]) => document.elementFromPoint(x, y)?.closest('button')?.innerText.trim() === label, [b.x + b.width / 2, b.y + b.height / 2, name]);
        assert.ok(reached, `${name} is covered`);
      }
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`${width}x${height}: the tour card leaves the route's first waypoint in sight`, async () => {
      const { page, context, problems } = await main('reports=new', { tourDone: false, viewport });
      const card = page.getByTestId('tour');
      await page.getByRole('heading', { name: 'Drop a location' }).waitFor();
      await page.mouse.click(width / 2 - 100, height / 2 - 40, { button: 'right' });
      await page.getByRole('button', { name: 'Mark' }).click();
      await page.getByRole('button', { name: 'Routes', exact: true }).click();
      await page.getByRole('heading', { name: 'Add waypoints' }).waitFor();
      await page.waitForTimeout(600);
      // The first waypoint beside the free card at the bottom, where the next
      // card, left of the start block and down to the bottom margin, stands
      // unless it moves.
      const free = await card.boundingBox();
      const start = await page.locator('[data-tour=start]').boundingBox();
      const first = { x: Math.max(free.x + free.width + 12, start.x - 14 - 252 + 12), y: free.y + 20 };
      assert.ok(first.x < start.x - 14 - 12, `no room for the waypoint at ${width}x${height}`);
      await page.mouse.click(first.x, first.y, { button: 'right' });
      await page.waitForTimeout(200);
      await page.mouse.click(width / 2 - 150, height / 2, { button: 'right' });
      await page.getByRole('heading', { name: 'Start the route' }).waitFor();
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(shots, `tour-waypoint-${width}.png`) });
      // The waypoint's drawn spot (7 px round the point) and the card.
      const boxes = { ...(await floating(page)), waypoint: { left: first.x - 7, top: first.y - 7, right: first.x + 7, bottom: first.y + 7 } };
      assert.ok(boxes.tour, JSON.stringify(boxes));
      assertApart(boxes, ['tour', 'waypoint', 'dock', 'callout', ...notices(boxes)], 'start card');
      assert.ok(await reachable(page, '[data-testid=tour] button[data-kind=primary]'), 'Next is covered');
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`${width}x${height}: the tour card and the map's central notice`, async () => {
      // No phone: the tour starts at "connect", pointing at the Device button.
      const { page, context } = await main('mock=detached&reports=new', { tourDone: false, viewport });
      await page.getByRole('heading', { name: 'Connect your iPhone' }).waitFor();
      await page.getByTestId('map-notice').waitFor();
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(shots, `tour-central-${width}.png`) });
      const boxes = await floating(page);
      assert.ok(boxes.tour && boxes.central, JSON.stringify(boxes));
      assertApart(boxes, ['tour', 'central', 'dock', ...notices(boxes)], 'connect card');
      await context.close();
    });
  }
});

describe('map failures', () => {
  test('an attribution is shown as plain text, its markup never run', async () => {
    const { page, context } = await main('map=markup');
    const attribution = page.getByTestId('attribution');
    await attribution.waitFor();
    assert.equal(await attribution.innerText(), '© OpenStreetMap contributors & friends');
    assert.equal(await page.locator('.map-frame img').count(), 0);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__attributionRan), undefined);
    await context.close();
  });

  test('a map drawn from its pack shows the unreachable map server as a notice, never over the map', async () => {
    const { page, context } = await main('map=local&mock=map.unreachable');
    const notice = page.getByTestId('notice').filter({ hasText: "The online map at tiles.example.invalid couldn't be reached." });
    await notice.waitFor();
    assert.equal(await page.getByTestId('map-notice').count(), 0);
    await context.close();
  });

  test('an empty map names the packs folder and opens it, whatever the source reported', async () => {
    const { page, context } = await main('mock=map.unreachable');
    const centre = page.getByTestId('map-notice');
    await centre.getByText('No map data').waitFor();
    assert.equal(await centre.getByTestId('packs-folder').innerText(), '/home/user/.local/share/tovrelanda/packs');
    // Too narrow for the whole path, wide enough for each of its names: the
    // lines break after a slash, never inside a name.
    const lineStarts = await centre.getByTestId('packs-folder').evaluate((el) => {
      el.style.width = '12ch';
      const chars = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          chars.push({ c: node.data[i], top: range.getBoundingClientRect().top });
        }
      }
      return chars.flatMap((ch, i) => (i > 0 && ch.top > chars[i - 1].top ? [chars[i - 1].c + ch.c] : []));
    });
    assert.ok(lineStarts.length >= 2, `the path should wrap at 12ch: ${JSON.stringify(lineStarts)}`);
    for (const pair of lineStarts) assert.equal(pair[0], '/', `a line broke inside a name: ${JSON.stringify(lineStarts)}`);
    await page.getByTestId('notice').filter({ hasText: "couldn't be reached" }).waitFor();
    await centre.getByRole('button', { name: 'Open packs folder' }).click();
    await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'open_link'));
    assert.deepEqual((await calls(page, 'open_link')).map((c) => c.args), [{ name: 'packs_folder' }]);
    // A pin dropped near the middle is not hidden under the guidance.
    const box = await page.getByTestId('map').boundingBox();
    await page.mouse.click(box.x + box.width / 2 + 120, box.y + box.height / 2 + 120, { button: 'right' });
    await page.getByRole('dialog', { name: 'Location' }).waitFor();
    await centre.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await centre.getByText('No map data').waitFor();
    await context.close();
  });

  test('a packs folder the desktop cannot open is named in a notice that holds its long path', async () => {
    const { page, context } = await main('mock=map.unreachable&folder=unopenable');
    const centre = page.getByTestId('map-notice');
    await centre.getByText('No map data').waitFor();
    await centre.getByRole('button', { name: 'Open packs folder' }).click();
    const notice = page.getByTestId('notice').filter({ hasText: 'app.tovrelanda.Tovrelanda/packs' });
    await notice.waitFor();
    assert.match(await notice.innerText(), /Open the folder in your file manager/);
    // The path wraps inside the notice: nothing runs past its edge or the window's.
    const fits = await notice.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const inside = [...el.querySelectorAll('*')].every((child) => child.getBoundingClientRect().right <= box.right + 0.5);
      return { inside, right: box.right, width: window.innerWidth, wide: el.scrollWidth <= el.clientWidth };
    });
    assert.ok(fits.inside && fits.wide && fits.right <= fits.width, JSON.stringify(fits));
    await context.close();
  });

  test('a damaged map pack left out by the backend is named in a lasting notice', async () => {
    const { page, context } = await main('map=local&mock=map.damaged');
    const notice = page.getByTestId('notice').filter({ hasText: 'half.pmtiles' });
    await notice.waitFor();
    assert.match(await notice.innerText(), /tile data outside the file/);
    await page.waitForTimeout(7500);
    assert.equal(await notice.count(), 1);
    assert.equal(await page.getByTestId('map-notice').count(), 0);
    await context.close();
  });

  test('a window reopened over a place without data moves to the pack; with online tiles a new pack is offered once', async () => {
    const inBox = ({ center: [lon, lat] }) => lon >= -90.02 && lon <= -89.9 && lat >= 38.76 && lat <= 38.86;
    const tokyo = { center: [139.7, 35.68], zoom: 12 };
    const reopen = async (page, query) => {
      await page.evaluate((camera) => localStorage.setItem('tovrelanda.camera', JSON.stringify(camera)), tokyo);
      await page.goto(page.url().replace(/\?.*$/, `?giveup=60000&${query}`));
      await launched(page);
    };
    const centreOf = async (page) => {
      // A right-click at the middle of the map names the point at the centre.
      const box = await page.getByTestId('map').boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
      await page.waitForFunction(() => (window.__mockCalls ?? []).some((c) => c.command === 'places_reverse'));
      const at = (await calls(page, 'places_reverse')).at(-1).args.at;
      await page.keyboard.press('Escape');
      return { center: [at.longitude, at.latitude] };
    };

    const { page, context } = await main();
    await reopen(page, 'map=local');
    assert.ok(inBox(await centreOf(page)), 'the view moved to the pack');
    assert.equal(await page.getByTestId('notice').filter({ hasText: 'out of view' }).count(), 0);

    // With online tiles the view holds data and stays; the pack is new to it.
    await page.evaluate(() => localStorage.removeItem('tovrelanda.known-packs'));
    await reopen(page, 'map=hybrid');
    const offer = page.getByTestId('notice').filter({ hasText: 'The map pack edwardsville covers an area out of view.' });
    await offer.waitFor();
    assert.ok(!inBox(await centreOf(page)), 'the view stayed where it was');
    await offer.getByRole('button', { name: 'Show' }).click();
    await offer.waitFor({ state: 'detached' });
    await page.waitForFunction(() => {
      const c = JSON.parse(localStorage.getItem('tovrelanda.camera') ?? '{}').center ?? [0, 0];
      return c[0] >= -90.02 && c[0] <= -89.9 && c[1] >= 38.76 && c[1] <= 38.86;
    });

    // Offered once: the next start knows the pack.
    await reopen(page, 'map=hybrid');
    await page.waitForTimeout(1000);
    assert.equal(await page.getByTestId('notice').filter({ hasText: 'out of view' }).count(), 0);
    await context.close();
  });

  test('a route over a road pack cut short names the file and its fault', async () => {
    const { page, context } = await main('route=damaged');
    await page.getByRole('button', { name: 'Routes', exact: true }).click();
    await page.mouse.click(450, 300, { button: 'right' });
    await page.mouse.click(600, 360, { button: 'right' });
    const note = page.getByTestId('route-note');
    await page.waitForFunction(() => document.querySelector('[data-testid=route-note]')?.textContent?.includes('mgraph'));
    assert.equal(await note.innerText(), 'Road pack edwardsville.mgraph (pack is truncated) is damaged, so the route plays as straight lines.');
    await context.close();
  });

  test('a map source that cannot be read ends the start with its report', async () => {
    const { page, context } = await open(browser, mock.url, 'mock=map.source');
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: 20000 });
    assert.match(await alert.innerText(), /map_config_invalid/);
    await context.close();
  });
});
