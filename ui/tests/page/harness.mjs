// Serves a built page on 127.0.0.1 with the window's content security policy
// and drives it with Debian's Chromium through playwright-core.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium } from 'playwright-core';

// The policy the program attaches to its page, with the tiles host of the
// mock's remote source in place of the maker's.
export const policy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "font-src 'self'",
  "connect-src 'self' ipc: http://ipc.localhost pack: http://pack.localhost https://tiles.example.invalid",
  'worker-src blob:',
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-src 'none'",
].join('; ');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.pbf': 'application/x-protobuf',
  '.geojson': 'application/geo+json',
  '.json': 'application/json',
  '.txt': 'text/plain',
  '.md': 'text/markdown',
};

export function serve(root) {
  const base = resolve(root);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = normalize(join(base, path));
    if (!file.startsWith(base + sep) && file !== base) {
      res.writeHead(403).end();
      return;
    }
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(base, 'index.html');
    const type = types[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    // WebGL through SwiftShader: the map needs it and the machine has no GPU.
    // Nothing leaves the machine: every host but the page's own fails to
    // resolve at once, so the mock's remote tile host errors straight away
    // instead of holding the map's first load on a resolver that never answers.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
}

/** Opens the page with query flags; collects policy violations and page errors. */
export async function open(browser, url, query = '', viewport = { width: 1024, height: 680 }) {
  const context = await browser.newContext({ viewport, locale: 'en-GB' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  // A busy machine can take longer than ten seconds to draw the map; the
  // mock build reads a longer launch limit from "giveup".
  const flags = new URLSearchParams(query);
  if (!flags.has('giveup')) flags.set('giveup', '60000');
  await page.goto(`${url}/?${flags}`);
  return { page, context, problems };
}

export async function violations(page) {
  return page.evaluate(() => window.__violations);
}

export async function calls(page, command) {
  return page.evaluate((c) => (window.__mockCalls ?? []).filter((x) => !c || x.command === c), command);
}
