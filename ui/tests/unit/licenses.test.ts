// The licence notice's Markdown: the blocks it reads, and the page built
// from them with every text as text.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, test } from 'vitest';
import LicenseText from '../../src/lib/settings/LicenseText.svelte';
import { parseMarkdown } from '../../src/lib/settings/markdown';

describe('reading the notice', () => {
  test.each([
    ['headings of each level, closing hashes dropped', '# One\n## Two ##\n###### Six', [
      { kind: 'heading', level: 1, text: 'One' },
      { kind: 'heading', level: 2, text: 'Two' },
      { kind: 'heading', level: 6, text: 'Six' },
    ]],
    ['a hash without a blank, or seven, is text', '#tag\n####### seven', [{ kind: 'paragraph', text: '#tag ####### seven' }]],
    ['lines join into one paragraph until a blank line', 'Tovrelanda is built on\nthe software below.\n\nSecond.', [
      { kind: 'paragraph', text: 'Tovrelanda is built on the software below.' },
      { kind: 'paragraph', text: 'Second.' },
    ]],
    ['a table: header, separator, rows; cells trimmed', '| Package | License |\n|---|:--:|\n| {fmt} | MIT |\n|zlib|Zlib|', [
      { kind: 'table', head: ['Package', 'License'], rows: [['{fmt}', 'MIT'], ['zlib', 'Zlib']] },
    ]],
    ['short rows are padded, long ones cut; an escaped pipe is a pipe', '| a | b |\n|---|---|\n| 1 |\n| x \\| y | 2 | 3 |', [
      { kind: 'table', head: ['a', 'b'], rows: [['1', ''], ['x | y', '2']] },
    ]],
    ['a table ends at a line without a pipe', '| a |\n|---|\n| 1 |\nafter', [
      { kind: 'table', head: ['a'], rows: [['1']] },
      { kind: 'paragraph', text: 'after' },
    ]],
    ['pipes without a separator row are text', '| a | b |\n| 1 | 2 |', [{ kind: 'paragraph', text: '| a | b | | 1 | 2 |' }]],
    ['markup is kept as it was typed', '<script>alert(1)</script> **bold** <img src=x onerror=alert(1)>', [
      { kind: 'paragraph', text: '<script>alert(1)</script> **bold** <img src=x onerror=alert(1)>' },
    ]],
    ['Windows line ends and an empty notice', '# A\r\n\r\nB\r\n', [
      { kind: 'heading', level: 1, text: 'A' },
      { kind: 'paragraph', text: 'B' },
    ]],
    ['nothing at all', '', []],
  ] as const)('%s', (_name, text, blocks) => {
    expect(parseMarkdown(text)).toEqual(blocks);
  });
});

describe('the licences view', () => {
  let mounted: Record<string, unknown> | null = null;
  afterEach(() => {
    if (mounted) unmount(mounted);
    mounted = null;
    document.body.innerHTML = '';
  });

  function render(text: string): HTMLElement {
    const target = document.createElement('div');
    document.body.append(target);
    mounted = mount(LicenseText, { target, props: { text } });
    flushSync();
    return target;
  }

  test('headings, paragraphs and a table as elements, no Markdown signs left', () => {
    const el = render('# Open source licenses\n\nBuilt on these.\n\n## Packages\n\n| Package | License |\n|---|---|\n| Svelte | MIT |\n| ICU | Unicode-3.0 |\n');
    expect([...el.querySelectorAll('h3, h4, p, th, td')].map((n) => `${n.tagName}:${n.textContent}`)).toEqual([
      'H3:Open source licenses',
      'P:Built on these.',
      'H4:Packages',
      'TH:Package',
      'TH:License',
      'TD:Svelte',
      'TD:MIT',
      'TD:ICU',
      'TD:Unicode-3.0',
    ]);
    expect(el.textContent).not.toMatch(/[#|]|---/);
  });

  test('markup in the notice stays text: no element is made from it', () => {
    const el = render('# <b>x</b>\n\n<script>window.__ran = 1</script><img src=x onerror="window.__ran = 2">\n\n| <i>a</i> |\n|---|\n| <a href="javascript:1">b</a> |');
    expect(el.querySelectorAll('b, script, img, i, a').length).toBe(0);
    expect(el.querySelector('h3')?.textContent).toBe('<b>x</b>');
    expect(el.querySelector('td')?.textContent).toBe('<a href="javascript:1">b</a>');
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined();
  });
});
