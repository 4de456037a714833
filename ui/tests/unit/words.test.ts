// Every text of the page, its browser mock included (page tests show the
// mock's reports), speaks of Linux and the phone only: none sends a person to
// another platform's tools. The texts are read from the sources' syntax
// trees (markup text, attribute values, string and template literals), so
// comments and code words such as the platform answer 'macos' are not texts.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse } from 'svelte/compiler';
import { describe, expect, test } from 'vitest';

// The ui folder: vitest runs from it (npx vitest, tests/run.mjs).
const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// The one list of words, kept with the program's own check of its texts.
function platformWords(): string[] {
  const header = readFileSync(join(ui, '..', 'tests', 'support', 'platform_words.hpp'), 'utf8');
  const table = /kOtherPlatformWords\[\] = \{([^}]*)\}/.exec(header);
  if (!table) throw new Error('no word table in platform_words.hpp');
  return [...table[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
}

const words = platformWords();
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const pattern = new RegExp(`(?<![\\w])(${words.map((w) => escape(w).replace(/ /g, '\\s+')).join('|')})(?![\\w])`, 'i');

/** The first word of another platform in the text; web addresses are where a
 *  page lives, not advice, and are left out. */
export function otherPlatformWord(text: string): string | null {
  const plain = text.replace(/https?:\/\/[^\s'"]+/g, ' ');
  return pattern.exec(plain)?.[1] ?? null;
}

// A text that is only a platform's name belongs to the table that names
// each platform; the page running on Linux never shows the other rows.
const bareName = (text: string) => /^(macos|macOS)$/.test(text);

type Node = { type?: string; [key: string]: unknown };

/** The texts of one source: a component as it is, a script module as the
 *  script of a component (the parser reads TypeScript there). */
export function texts(source: string, isComponent: boolean): string[] {
  const tree = parse(isComponent ? source : `<script lang="ts">${source}</script>`, { modern: true });
  const out: string[] = [];
  const walk = (node: unknown): void => {
    if (Array.isArray(node)) {
      node.forEach(walk);
      return;
    }
    if (node === null || typeof node !== 'object') return;
    const n = node as Node;
    if (n.type === 'Comment' || n.type === 'Line' || n.type === 'Block') return;
    if (n.type === 'Literal' && typeof n.value === 'string') out.push(n.value);
    else if (n.type === 'TemplateElement') out.push((n.value as { cooked?: string; raw: string }).cooked ?? (n.value as { raw: string }).raw);
    else if (n.type === 'Text' && typeof n.data === 'string') out.push(n.data);
    for (const [key, value] of Object.entries(n)) {
      if (key === 'leadingComments' || key === 'trailingComments' || key === 'comments') continue;
      // <script lang="ts">: the script's own attributes are not texts.
      if (n.type === 'Script' && key === 'attributes') continue;
      walk(value);
    }
  };
  walk(tree);
  return out;
}

function sources(dir: string): string[] {
  const found: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...sources(path));
    else if (/\.(svelte|ts)$/.test(name) && !name.endsWith('.d.ts')) found.push(path);
  }
  return found;
}

describe('platform words', () => {
  test('no text of the page names another platform', () => {
    const files = sources(join(ui, 'src'));
    const found: string[] = [];
    let count = 0;
    for (const file of files) {
      for (const text of texts(readFileSync(file, 'utf8'), file.endsWith('.svelte'))) {
        count += 1;
        if (bareName(text)) continue;
        const word = otherPlatformWord(text);
        if (word) found.push(`${relative(ui, file)}: "${word}" in ${JSON.stringify(text.trim())}`);
      }
    }
    // The walk must have seen the page, its mock and its onboarding.
    expect(files.some((f) => f.endsWith('mock/fixtures.ts'))).toBe(true);
    expect(files.some((f) => f.endsWith('DdiMissing.svelte'))).toBe(true);
    expect(count).toBeGreaterThan(1000);
    expect(found).toEqual([]);
  });

  test.each([
    ['markup text', '<p>Install Xcode from the App Store.</p>', true, ['Xcode']],
    ['attribute', '<img alt="The Finder window" src="x.png" />', true, ['Finder', null]],
    ['script in a component', '<script lang="ts">const h: string = "Log out of macOS";</script>', true, ['macOS']],
    ['template literal', 'const s = `Open System Settings on ${host}`;', false, ['System Settings']],
    ['blanks between words', "const s = 'system\\n  preferences';", false, ['system\n  preferences']],
    ['comments are not texts', '// Log out of macOS\n/* Xcode */ const s = "Reconnect the cable.";', false, [null]],
    ['html comments are not texts', '<!-- Xcode --><p>ok</p>', true, [null]],
    ['inside a longer word', "const s = 'pathfinder, iOS X, macOSX';", false, [null]],
    ['the phone is fine', "const s = 'Go to Settings > Privacy & Security > Developer Mode.';", false, [null]],
    ['a web address is not advice', "const u = 'https://developer.apple.com/documentation/xcode/x';", false, [null]],
  ])('%s', (_name, source, isComponent, expected) => {
    const found = texts(source, isComponent)
      .filter((t) => t.trim() !== '')
      .map(otherPlatformWord);
    expect(found).toEqual(expected);
  });
});
