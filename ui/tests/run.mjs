// Every check of the page:
//   unit   the unit tables (vitest, happy-dom);
//   types  the type check;
//   pages  the production build and the mock build into a temporary folder,
//          the production bundle holding no code or data of the browser mock,
//          and the page tests in Chromium against both builds;
//   audit  `npm audit --omit=dev`: nothing the page ships has a known advisory.
// `node tests/run.mjs` runs them all in that order; `node tests/run.mjs <part>`
// runs one (CTest runs each part as its own test, label `ui`, so that they
// share the machine with the other tests instead of following each other).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const ui = new URL('..', import.meta.url).pathname;
const bin = (name) => join(ui, 'node_modules', '.bin', name);

function step(title, cmd, args, env = {}) {
  console.log(`\n== ${title}`);
  const r = spawnSync(cmd, args, { cwd: ui, stdio: 'inherit', env: { ...process.env, ...env } });
  if (r.status !== 0) {
    console.error(`ui tests: ${title} failed`);
    process.exit(r.status ?? 1);
  }
}

const part = process.argv[2] ?? 'all';
if (!['all', 'unit', 'types', 'pages', 'audit'].includes(part)) {
  console.error(`ui tests: no part "${part}" (unit, types, pages, audit)`);
  process.exit(2);
}
const runs = (name) => part === 'all' || part === name;

if (runs('unit')) step('unit tables', bin('vitest'), ['run']);
if (runs('types')) step('types', bin('svelte-check'), ['--tsconfig', './tsconfig.json', '--threshold', 'warning', '--output', 'machine']);

if (runs('pages')) {
  const out = mkdtempSync(join(tmpdir(), 'tov-ui-build-'));
  try {
    const dist = join(out, 'dist');
    const distMock = join(out, 'dist-mock');
    step('production build', bin('vite'), ['build', '--logLevel', 'warn', '--outDir', dist]);
    step('mock build', bin('vite'), ['build', '--mode', 'mock', '--logLevel', 'warn', '--outDir', distMock]);

    console.log('\n== production bundle holds no mock');
    // Names and fixture texts that only the browser mock carries.
    const markers = ['createMockBackend', 'mockInvoke', 'mockListen', '__mockCalls', 'example-package-', 'Edwardsville', 'Test iPhone', 'tiles.example.invalid', 'giveup'];
    const files = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.(js|css|html)$/.test(name)) files.push(path);
      }
    };
    walk(dist);
    const found = [];
    for (const file of files) {
      const text = readFileSync(file, 'utf8');
      for (const marker of markers) if (text.includes(marker)) found.push(`${file.slice(dist.length)}: ${marker}`);
    }
    const scripts = files.filter((f) => f.endsWith('.js'));
    if (found.length || scripts.length !== 1) {
      console.error(`production bundle: ${scripts.length} scripts; mock traces:\n  ${found.join('\n  ')}`);
      process.exit(1);
    }
    // The same markers must be in the mock build, or the check proves nothing.
    const mockText = readdirSync(join(distMock, 'assets')).map((f) => readFileSync(join(distMock, 'assets', f), 'utf8')).join('\n');
    const missing = markers.filter((m) => m !== 'createMockBackend' && m !== 'mockInvoke' && m !== 'mockListen' && !mockText.includes(m));
    if (missing.length) {
      console.error(`mock build lacks the markers ${missing.join(', ')}`);
      process.exit(1);
    }
    console.log(`ok: ${files.length} files, no mock traces`);

    step('page tests', process.execPath, ['--test', '--test-concurrency=1', 'tests/page/'], { TOV_UI_DIST: dist, TOV_UI_DIST_MOCK: distMock });
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

if (runs('audit')) {
  console.log('\n== npm audit of what the page ships');
  const r = spawnSync('npm', ['audit', '--omit=dev', '--audit-level=low'], { cwd: ui, encoding: 'utf8' });
  const text = `${r.stdout}${r.stderr}`;
  process.stdout.write(r.stdout);
  if (r.status !== 0 && /audit endpoint returned an error|ENOTFOUND|EAI_AGAIN|ECONNREFUSED/.test(text)) {
    // A registry (or mirror) without the advisory service cannot answer; that
    // says nothing about the packages, so the step is skipped, loudly.
    console.log('npm audit: SKIPPED, the registry has no advisory service reachable from here:');
    console.log(text.split('\n').filter((l) => /warn audit|error audit/.test(l)).join('\n'));
  } else if (r.status !== 0) {
    process.stderr.write(r.stderr);
    console.error('ui tests: npm audit found advisories');
    process.exit(1);
  }
}
