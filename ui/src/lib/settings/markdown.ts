// The small part of Markdown that the licence notice is written in, read
// into blocks that the licences page lays out: headings ("#" to "######"),
// paragraphs (lines joined until a blank line) and pipe tables (a header
// row, a "|---|" row, then body rows). Everything else is paragraph text.
// Nothing here is markup: every text is shown as text, so a "<script>" in
// the notice reads as those characters.

export type MarkdownBlock =
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'paragraph'; text: string }
  | { kind: 'table'; head: string[]; rows: string[][] };

const heading = /^(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
const separatorCell = /^:?-+:?$/;

/** The cells of a table row: split at "|" (not at "\|"), the pipes at
 *  either end optional, each cell trimmed; "\|" reads as "|". */
function cells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith('|')) text = text.slice(1);
  if (text.endsWith('|') && !text.endsWith('\\|')) text = text.slice(0, -1);
  const out: string[] = [];
  let cell = '';
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === '\\' && text[i + 1] === '|') {
      cell += '|';
      i += 1;
    } else if (text[i] === '|') {
      out.push(cell.trim());
      cell = '';
    } else {
      cell += text[i];
    }
  }
  out.push(cell.trim());
  return out;
}

const isSeparator = (line: string) => line.includes('-') && cells(line).every((c) => separatorCell.test(c));
const isRow = (line: string) => line.includes('|');

export function parseMarkdown(text: string): MarkdownBlock[] {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const blocks: MarkdownBlock[] = [];
  let paragraph: string[] = [];
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'paragraph', text: paragraph.join(' ') });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    if (line.trim() === '') {
      endParagraph();
      continue;
    }
    const h = heading.exec(line);
    if (h) {
      endParagraph();
      blocks.push({ kind: 'heading', level: h[1].length, text: h[2] });
      continue;
    }
    if (isRow(line) && i + 1 < lines.length && isSeparator(lines[i + 1])) {
      endParagraph();
      const head = cells(line);
      const rows: string[][] = [];
      i += 2;
      for (; i < lines.length && lines[i].trim() !== '' && isRow(lines[i]); i += 1) {
        const row = cells(lines[i]).slice(0, head.length);
        while (row.length < head.length) row.push('');
        rows.push(row);
      }
      i -= 1;
      blocks.push({ kind: 'table', head, rows });
      continue;
    }
    paragraph.push(line.trim());
  }
  endParagraph();
  return blocks;
}
