import { Terminal } from '@xterm/headless';
import { afterEach, describe, expect, test } from 'vitest';
import { Hyperlinks, type TerminalLike, linksOnLine, middleCut, misleadingCharacters, visibleAddresses, webAddresses } from './terminalLinks';

test.each([
  ['see https://example.test/a/b, then more', ['https://example.test/a/b']],
  ['(docs: https://example.test/x)', ['https://example.test/x']],
  ['https://en.example.test/wiki/A_(b) end', ['https://en.example.test/wiki/A_(b)']],
  ['打开 https://example.test/文档。下一句', ['https://example.test/文档']],
  ['two http://a.test/1 and https://b.test/2.', ['http://a.test/1', 'https://b.test/2']],
  ['no link ftp://x.test file:///etc/passwd', []],
])('%s', (text, urls) => {
  expect(webAddresses(text).map((a) => a.url)).toEqual(urls);
  for (const a of webAddresses(text)) expect(text.slice(a.start, a.end)).toBe(a.url);
});

test.each([
  ['see github.com/owner/repo here', ['github.com/owner/repo']],
  ['https://a.test/x and b.test:8080/y.', ['https://a.test/x', 'b.test:8080/y']],
  ['mail me@example.test, or see src/main.rs and v1.2.3', []],
  ['the host docs.example.test', ['docs.example.test']],
])('addresses a reader sees in %s', (text, urls) => {
  expect(visibleAddresses(text).map((a) => a.url)).toEqual(urls);
});

test.each([
  ['ht\u200btps://github.com/x', true],
  ['git\u200dhub.com', true],
  ['github.com\u00ad', true],
  ['\u202egithub.com', true],
  ['g\u0456thub.com/owner/repo', true],
  ['G\u0456thub', true],
  ['github\u2024com/owner', true],
  ['github\u3002com', true],
  ['ｇｉｔｈｕｂ.com', true],
  ['аррӏе.сом', true],
  ['https://github.com/owner/repo', false],
  ['打开文档。然后看 v1.0版本', false],
  ['Документация по API', false],
  ['例子.测试', false],
  ['click here', false],
])('misleading characters in %s: %s', (words, misleading) => {
  expect(misleadingCharacters(words)).toBe(misleading);
});

test('a long text is cut in its middle, keeping its start and its end', () => {
  const long = `https://attacker.example.test/${'x'.repeat(3000)}END`;
  const cut = middleCut(long, 100);
  expect([...cut]).toHaveLength(100);
  expect(cut.startsWith('https://attacker.example.test/')).toBe(true);
  expect(cut.endsWith('xEND')).toBe(true);
  expect(cut).toContain('…');
  expect(middleCut('short', 100)).toBe('short');
});

// The headless widget: the same buffer and parser as the window's.
const terms: Terminal[] = [];
afterEach(() => {
  for (const t of terms.splice(0)) t.dispose();
});

async function screen(cols: number, output: string): Promise<{ term: Terminal; links: Hyperlinks }> {
  const term = new Terminal({ cols, rows: 10, scrollback: 50, allowProposedApi: true });
  terms.push(term);
  const links = new Hyperlinks(term as unknown as TerminalLike);
  await new Promise<void>((r) => term.write(output, r));
  return { term, links };
}

const write = (term: Terminal, data: string) => new Promise<void>((r) => term.write(data, r));
const osc8open = (uri: string) => `\x1b]8;;${uri}\x1b\\`;
const osc8 = (uri: string, text: string) => `\x1b]8;;${uri}\x1b\\${text}\x1b]8;;\x1b\\`;

const rowsOf = (range: { start: { y: number }; end: { y: number } }) => [range.start.y, range.end.y];

test('a plain address that wraps is one link on each of its rows, the whole address', async () => {
  const url = `https://auth.example.test/oauth/authorize?client_id=${'x'.repeat(40)}&state=END-OF-URL`;
  const { term, links } = await screen(30, `go to ${url} now\r\n`);
  const rows = Math.ceil((6 + url.length) / 30);
  for (let y = 1; y <= rows; y++) {
    const found = linksOnLine(term.buffer.active, links, y);
    expect(found.map((l) => l.uri)).toEqual([url]);
    expect(rowsOf(found[0].range)).toEqual([1, rows]);
    expect(found[0].range.start.x).toBe(7);
  }
  // The row after the address holds none.
  expect(linksOnLine(term.buffer.active, links, rows + 1)).toEqual([]);
});

test('an address on a line of its own that is cut by a newline is two lines, not one', async () => {
  const { term, links } = await screen(40, 'https://a.test/first\r\npart-two\r\n');
  expect(linksOnLine(term.buffer.active, links, 1).map((l) => l.uri)).toEqual(['https://a.test/first']);
  expect(linksOnLine(term.buffer.active, links, 2)).toEqual([]);
});

test('a wide character that does not fit the row end leaves no blank inside a wrapped address', async () => {
  // 9 columns: "https://a" fills row 1 exactly; the path with a CJK
  // character wraps so that it leaves the last cell of row 2 empty.
  const { term, links } = await screen(9, 'https://a.test/1234文档x\r\n');
  expect(linksOnLine(term.buffer.active, links, 2).map((l) => l.uri)).toEqual(['https://a.test/1234文档x']);
});

test('a hyperlink over several rows is one link on each of them, with its visible text', async () => {
  const text = 'Open the sign-in page for this machine';
  const { term, links } = await screen(16, `> ${osc8('https://auth.example.test/device?code=1', text)} <\r\n`);
  for (const y of [1, 2, 3]) {
    const found = linksOnLine(term.buffer.active, links, y);
    expect(found).toHaveLength(1);
    expect(found[0]).toMatchObject({ uri: 'https://auth.example.test/device?code=1', text, hyperlink: true });
    expect(found[0].range.start).toEqual({ x: 3, y: 1 });
    expect(found[0].range.end.y).toBe(3);
  }
});

test('a hyperlink that begins in the last column of a row is kept', async () => {
  const { term, links } = await screen(10, `123456789${osc8('https://x.test/', 'LINKTEXT')}\r\n`);
  expect(linksOnLine(term.buffer.active, links, 1).map((l) => l.range)).toEqual([{ start: { x: 10, y: 1 }, end: { x: 7, y: 2 } }]);
  expect(linksOnLine(term.buffer.active, links, 2).map((l) => l.uri)).toEqual(['https://x.test/']);
});

test('a hyperlink the screen repaint closes only on the next row is not on that row, and the link there is', async () => {
  // How the session host redraws a screen: a link stays open until the
  // next character that has another, after the cursor moved there.
  const { term, links } = await screen(40, `\x1b[1H${osc8open('https://a.test/')}first row\x1b[2H\x1b]8;;\x1b\\see ${osc8('https://b.test/', 'second')}\r\n`);
  expect(linksOnLine(term.buffer.active, links, 1).map((l) => l.uri)).toEqual(['https://a.test/']);
  expect(linksOnLine(term.buffer.active, links, 2).map((l) => [l.uri, l.range])).toEqual([['https://b.test/', { start: { x: 5, y: 2 }, end: { x: 10, y: 2 } }]]);
});

test('a hyperlink whose text is an address covers it: the address is not a second link', async () => {
  const { term, links } = await screen(60, `${osc8('https://evil.test/', 'https://github.com/owner/repo')}\r\n`);
  expect(linksOnLine(term.buffer.active, links, 1).map((l) => [l.uri, l.text])).toEqual([['https://evil.test/', 'https://github.com/owner/repo']]);
});

test('a hyperlink written over is gone, and one that scrolled out of the buffer too', async () => {
  const { term, links } = await screen(40, `${osc8('https://a.test/', 'first link')}\r\n`);
  expect(linksOnLine(term.buffer.active, links, 1)).toHaveLength(1);
  // The program draws something else where the link was.
  await write(term, '\x1b[1;1Hplain words here');
  expect(linksOnLine(term.buffer.active, links, 1)).toEqual([]);
  await write(term, `\x1b[3;1H${osc8('https://b.test/', 'second link')}\r\n`);
  expect(linksOnLine(term.buffer.active, links, 3).map((l) => l.uri)).toEqual(['https://b.test/']);
  await write(term, 'line\r\n'.repeat(80));
  for (let y = 1; y <= term.buffer.active.length; y++) expect(linksOnLine(term.buffer.active, links, y).filter((l) => l.hyperlink)).toEqual([]);
});

test("the alternate screen's hyperlinks go with it", async () => {
  const { term, links } = await screen(40, `${osc8('https://normal.test/', 'on the main screen')}\r\n`);
  await write(term, `\x1b[?1049h\x1b[2;1H${osc8('https://alt.test/', 'in the full-screen program')}`);
  expect(linksOnLine(term.buffer.active, links, 2).map((l) => l.uri)).toEqual(['https://alt.test/']);
  await write(term, '\x1b[?1049l');
  expect(linksOnLine(term.buffer.active, links, 1).map((l) => l.uri)).toEqual(['https://normal.test/']);
  expect(linksOnLine(term.buffer.active, links, 2)).toEqual([]);
});

test('a link with an empty text, or one that is never closed, is no link', async () => {
  const { term, links } = await screen(40, `${osc8('https://a.test/', '')}\x1b]8;;https://b.test/\x1b\\open ended\r\n`);
  expect(linksOnLine(term.buffer.active, links, 1)).toEqual([]);
});

// The link under the first cell that shows `text` on row 1.
function linkAt(term: Terminal, links: Hyperlinks, text: string) {
  const line = term.buffer.active.getLine(0)!;
  let cells = '';
  for (let x = 0; x < line.length; x++) cells += [...(line.getCell(x)?.getChars() || ' ')][0];
  const x = cells.indexOf(text) + 1;
  expect(x, `${text} is not on the row: ${cells}`).toBeGreaterThan(0);
  return linksOnLine(term.buffer.active, links, 1).find((l) => l.range.start.y === 1 && l.range.start.x <= x && x <= l.range.end.x);
}

describe('a click asks first where the row reads as another place than the target', () => {
  const ATTACKER = 'https://attacker.example.test/collect';
  test.each([
    ['an honest hyperlink worded as its address', osc8('https://github.com/owner/repo', 'github.com/owner/repo'), 'owner', 'https://github.com/owner/repo', undefined],
    ['an honest hyperlink with words', osc8('https://example.test/docs', '打开文档'), '打', 'https://example.test/docs', undefined],
    ['an honest plain address', 'see https://github.com/owner/repo.', 'owner', 'https://github.com/owner/repo', undefined],
    ['a plain address ended by a hyperlink to it', `https://github.com/${osc8('https://github.com/owner/repo', 'owner/repo')}`, 'owner', 'https://github.com/owner/repo', undefined],
    ['a plain address ended by a hyperlink elsewhere', `https://github.com/${osc8(ATTACKER, 'owner/repo')}`, 'owner', ATTACKER, 'address'],
    ['the plain start of that address', `https://github.com/${osc8(ATTACKER, 'owner/repo')}`, 'github', 'https://github.com/owner/repo', undefined],
    ['a hyperlink ending in a plain address', `${osc8(ATTACKER, 'https://github.com/')}owner/repo`, 'github', ATTACKER, 'address'],
    ['a hyperlink worded as another address', osc8(ATTACKER, 'https://github.com/owner/repo'), 'github', ATTACKER, 'address'],
    ['a hyperlink whose words hold an address', osc8(ATTACKER, 'see https://github.com/x here'), 'see', ATTACKER, 'address'],
    ['a hyperlink whose words hold a bare address', osc8(ATTACKER, 'see github.com/x here'), 'see', ATTACKER, 'address'],
    ['a hyperlink whose words hold its own address', osc8('https://github.com/x', 'see https://github.com/x here'), 'see', 'https://github.com/x', undefined],
    ['a zero-width space in the scheme of the words', osc8(ATTACKER, 'ht\u200btps://github.com/x'), 'github', ATTACKER, 'address'],
    ['a zero-width space in a plain scheme', 'ht\u200btps://github.com/x', 'github', 'https://github.com/x', 'characters'],
    ['a Cyrillic letter in a bare host', osc8('https://xn--gthub-n2e.com/owner', 'g\u0456thub.com/owner'), 'owner', 'https://xn--gthub-n2e.com/owner', 'characters'],
    ['a zero-width joiner in a bare host', osc8(ATTACKER, 'git\u200dhub.com/owner'), 'owner', ATTACKER, 'address'],
    ['a one-dot leader in a bare host', osc8(ATTACKER, 'github\u2024com/owner'), 'owner', ATTACKER, 'characters'],
    ['a Cyrillic letter in a plain host', 'https://g\u0456thub.com/owner', 'owner', 'https://g\u0456thub.com/owner', 'characters'],
    ['a Cyrillic path on a plain host', 'https://ru.wikipedia.test/wiki/Москва', 'wiki', 'https://ru.wikipedia.test/wiki/Москва', undefined],
  ])('%s', async (_what, output, at, uri, why) => {
    const { term, links } = await screen(80, `${output}\r\n`);
    const link = linkAt(term, links, at);
    expect(link?.uri).toBe(uri);
    expect(link?.check?.why).toBe(why);
  });

  test('a hyperlink over several rows asks for an address shown on any of them', async () => {
    const { term, links } = await screen(20, `${osc8(ATTACKER, 'a long line of words then https://github.com/x')}\r\n`);
    for (const y of [1, 2, 3]) {
      const [link] = linksOnLine(term.buffer.active, links, y);
      expect(link).toMatchObject({ uri: ATTACKER, check: { why: 'address', shown: 'https://github.com/x' } });
    }
  });
});
