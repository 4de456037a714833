#!/usr/bin/env node
// Renders the page's raster pictures from their SVG sources in ui/art/ with
// Debian's Chromium (playwright-core from ui/node_modules):
//   cursors/pin.png (32 x 40) and cursors/pin@2x.png (64 x 80), transparent;
//   onboarding/devmode/0N-*.png (585 x 1266), the Settings steps.
//   node scripts/make-pictures.mjs
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const art = join(repo, 'ui', 'art');
const pub = join(repo, 'ui', 'public');

const jobs = [
  { svg: 'pin.svg', out: 'cursors/pin.png', width: 32, height: 40, scale: 1, transparent: true },
  { svg: 'pin.svg', out: 'cursors/pin@2x.png', width: 32, height: 40, scale: 2, transparent: true },
  { svg: 'devmode-01-privacy.svg', out: 'onboarding/devmode/01-privacy.png', width: 585, height: 1266, scale: 1 },
  { svg: 'devmode-02-developer-mode.svg', out: 'onboarding/devmode/02-developer-mode.png', width: 585, height: 1266, scale: 1 },
  { svg: 'devmode-03-toggle.svg', out: 'onboarding/devmode/03-toggle.png', width: 585, height: 1266, scale: 1 },
  { svg: 'devmode-04-restart.svg', out: 'onboarding/devmode/04-restart.png', width: 585, height: 1266, scale: 1 },
];

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  for (const job of jobs) {
    const context = await browser.newContext({ viewport: { width: job.width, height: job.height }, deviceScaleFactor: job.scale });
    const page = await context.newPage();
    const svg = readFileSync(join(art, job.svg), 'utf8');
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    await page.screenshot({ path: join(pub, job.out), omitBackground: !!job.transparent, clip: { x: 0, y: 0, width: job.width, height: job.height } });
    await context.close();
    console.log(`pictures: ${job.out}`);
  }
} finally {
  await browser.close();
}
