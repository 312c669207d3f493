// Links in the terminal view: hyperlinks an Agent prints (OSC 8) and plain
// web addresses in its output open through the desktop's opener on one
// click. The widget's own handling would ask with an engine dialog and then
// open a window, which the desktop refuses. Only http(s) addresses open
// (openExternalUrl checks them again); anything else does nothing.
//
// An address longer than the terminal is wide wraps onto further rows (a
// sign-in address of a few hundred characters does in any window): the rows
// of one logical line are read together, and a link covers every row it is
// on, for plain addresses and hyperlinks alike. The widget keeps hyperlinks
// to one row, so they are followed here from the escape sequences
// themselves.
//
// While the pointer is on a link its target is shown. A click opens only
// after the user has seen where it goes (`confirm`) when the screen shows
// another address over the link's cells, whole or in part (a hyperlink
// worded as one address, or printed as the end of a plain one, going
// elsewhere), or when its words hold characters that show as nothing or
// pass for another script's letters (a host that reads as a known one).
import type { IBufferRange, IDisposable, ILink } from '@xterm/xterm';
import { openExternalUrl } from '../data/desktopCommands';

const WEB_ADDRESS = /https?:\/\/[^\s"'<>`\u3000-\u303f\uff01-\uff60]+/g;
// A host name with at least one dot, an optional port, then a path, query
// or fragment: how a text names a place without its scheme
// ("github.com/owner/repo"). Not part of a longer word, a mail address or
// a path.
const BARE_ADDRESS =
  /(?<![\p{L}\p{N}\p{M}_.@/:%-])(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z][a-z0-9-]*[a-z0-9](?::\d+)?(?![\p{L}\p{N}\p{M}_@-])(?:[/?#][^\s"'<>`\u3000-\u303f\uff01-\uff60]*)?/giu;
// Punctuation that ends a sentence rather than the address.
const TRAILING = /[.,;:!?'")\]}>]+$/;

function webLink(uri: string): boolean {
  try {
    const url = new URL(uri);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

// An address without the punctuation after it; a closing bracket stays
// when the address opened one.
function trimAddress(found: string): string {
  let url = found;
  for (;;) {
    const cut = url.replace(TRAILING, '');
    const kept = url.slice(cut.length);
    if (kept === '') return url;
    // "(…)" around a part of the address: its ")" belongs to it.
    if (kept.startsWith(')') && (cut.match(/\(/g)?.length ?? 0) > (cut.match(/\)/g)?.length ?? 0)) return cut + ')';
    url = cut;
  }
}

interface Found {
  start: number;
  end: number;
  url: string;
}

// The addresses in `text` as [start, end) code-unit offsets.
export function webAddresses(text: string): Found[] {
  const out: Found[] = [];
  for (const m of text.matchAll(WEB_ADDRESS)) {
    const url = trimAddress(m[0]);
    if (webLink(url)) out.push({ start: m.index, end: m.index + url.length, url });
  }
  return out;
}

// Every address a reader takes `text` to show: the web addresses, and the
// places named without a scheme outside them.
export function visibleAddresses(text: string): Found[] {
  const web = webAddresses(text);
  const out = [...web];
  for (const m of text.matchAll(BARE_ADDRESS)) {
    const url = trimAddress(m[0]);
    const end = m.index + url.length;
    if (!web.some((w) => m.index < w.end && w.start < end)) out.push({ start: m.index, end, url });
  }
  return out.sort((a, b) => a.start - b.start);
}

// Whether `address` (as a reader sees it: with or without its scheme) is a
// place other than `target`. Without a scheme it matches a target of either
// web scheme.
function addressDiffers(address: string, target: URL): boolean {
  try {
    const scheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(address);
    return new URL(scheme ? address : `${target.protocol}//${address}`).href !== target.href;
  } catch {
    return true;
  }
}

// Characters that take no room and show nothing (zero-width spaces and
// joiners, direction marks, soft hyphens, fillers).
const INVISIBLE = /\p{Default_Ignorable_Code_Point}/u;
const INVISIBLE_ALL = /\p{Default_Ignorable_Code_Point}/gu;
const LATIN = /\p{Script=Latin}/u;
// Scripts with letters drawn like Latin ones (Cyrillic "і", Greek "ο").
const LOOKALIKE_SCRIPT = /[\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Armenian}\p{Script=Cherokee}\p{Script=Coptic}\p{Script=Lisu}]/u;
// A host name's dot and what is taken for one (the address parser turns the
// full stops of CJK and full-width text into dots; the others only look
// like one).
const DOTS = '.\u00b7\u0387\u06d4\u0701\u0702\u2024\u2027\u2e31\u30fb\u3002\ua4f8\ua60e\uff0e\uff61';
// Scripts whose letters no Latin name is mistaken for: a host name there is
// not a disguise (and their text holds full stops between words).
const NOT_LATIN_LIKE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Bopomofo}]/gu;
const HOST_RUN = new RegExp(`[\\p{L}\\p{N}\\p{M}_\\-${DOTS}]+`, 'gu');
const HOST_SHAPE = new RegExp(`[\\p{L}\\p{N}\\p{M}][${DOTS}][\\p{L}\\p{N}]`, 'u');

const withoutInvisible = (text: string) => text.replace(INVISIBLE_ALL, '');

// Whether `words` hold characters that make them read as what they are not:
// ones that show nothing, a word of Latin letters with another script's
// look-alike among them ("gіthub"), or a host name spelled with letters or
// dots from outside plain ASCII ("github․com", "ｇｉｔｈｕｂ.com").
export function misleadingCharacters(words: string): boolean {
  if (INVISIBLE.test(words)) return true;
  for (const word of words.match(/[\p{L}\p{M}]+/gu) ?? []) {
    if (LATIN.test(word) && LOOKALIKE_SCRIPT.test(word)) return true;
  }
  for (const name of words.replace(NOT_LATIN_LIKE, ' ').match(HOST_RUN) ?? []) {
    if (HOST_SHAPE.test(name) && /[^\x00-\x7f]/.test(name)) return true;
  }
  return false;
}

// The host part of a web address as it is written (user, port and path left
// out).
function writtenHost(address: string): string {
  const rest = address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  const authority = rest.split(/[/?#]/, 1)[0];
  return authority.slice(authority.lastIndexOf('@') + 1).replace(/:\d*$/, '');
}

// What the link provider needs of the widget (the browser widget and the
// headless one in tests both have it).
interface BufferCellLike {
  getChars(): string;
  getWidth(): number;
}
interface BufferLineLike {
  readonly isWrapped: boolean;
  readonly length: number;
  getCell(x: number): BufferCellLike | undefined;
}
interface BufferLike {
  readonly type: 'normal' | 'alternate';
  readonly cursorX: number;
  readonly cursorY: number;
  readonly baseY: number;
  readonly length: number;
  getLine(y: number): BufferLineLike | undefined;
}
interface MarkerLike extends IDisposable {
  readonly line: number;
  readonly isDisposed: boolean;
}
export interface TerminalLike {
  readonly cols: number;
  readonly buffer: { readonly active: BufferLike; onBufferChange(listener: () => void): IDisposable };
  readonly parser: { registerOscHandler(ident: number, callback: (data: string) => boolean): IDisposable };
  registerMarker(cursorYOffset?: number): MarkerLike | undefined;
}

// A cell as a link range names it: 1-based column and buffer line.
interface Cell {
  x: number;
  y: number;
}

// Text read off the screen with, for each code unit, the cell it is in and
// the cell where its character ends (a wide character takes two).
interface ScreenText {
  text: string;
  starts: Cell[];
  ends: Cell[];
}

function readCells(line: BufferLineLike, y: number, from: number, to: number, out: ScreenText, wrapsOn: boolean): void {
  let end = Math.min(to, line.length);
  // A wide character that did not fit leaves the row's last cell empty
  // before the line goes on: that cell is no part of the text.
  if (wrapsOn && end > 0 && end === line.length) {
    const last = line.getCell(end - 1);
    if (last && last.getChars() === '' && last.getWidth() === 1) end -= 1;
  }
  for (let x = from; x < end; x++) {
    const cell = line.getCell(x);
    if (!cell) break;
    const width = cell.getWidth();
    if (width === 0) continue;
    const chars = cell.getChars() || ' ';
    for (let i = 0; i < chars.length; i++) {
      out.starts.push({ x: x + 1, y: y + 1 });
      out.ends.push({ x: x + width, y: y + 1 });
    }
    out.text += chars;
  }
}

// How far from the pointer's row a logical line is read: several thousand
// characters either way, more than any address, while a line of megabytes
// (minified output) costs no more to hover.
const MAX_WRAPPED_ROWS = 48;

// The logical line that buffer line `y` (0-based) belongs to: it and the
// rows wrapped onto it, read as one text.
export function logicalLine(buffer: BufferLike, y: number): ScreenText & { first: number; last: number } {
  let first = y;
  while (first > 0 && y - first < MAX_WRAPPED_ROWS && buffer.getLine(first)?.isWrapped) first -= 1;
  let last = y;
  while (last + 1 < buffer.length && last - y < MAX_WRAPPED_ROWS && buffer.getLine(last + 1)?.isWrapped) last += 1;
  const out: ScreenText = { text: '', starts: [], ends: [] };
  for (let row = first; row <= last; row++) {
    const line = buffer.getLine(row);
    if (line) readCells(line, row, 0, line.length, out, row < last);
  }
  return { ...out, first, last };
}

// The text between two cells of the buffer: from `start` (0-based column
// and line) up to, not including, `end`.
function spanText(buffer: BufferLike, start: { x: number; line: number }, end: { x: number; line: number }): ScreenText {
  const out: ScreenText = { text: '', starts: [], ends: [] };
  for (let row = start.line; row <= end.line; row++) {
    const line = buffer.getLine(row);
    if (!line) break;
    const from = row === start.line ? start.x : 0;
    const to = row === end.line ? end.x : line.length;
    readCells(line, row, from, to, out, row < end.line);
  }
  return out;
}

interface Hyperlink {
  uri: string;
  buffer: 'normal' | 'alternate';
  start: MarkerLike;
  startX: number;
  end: MarkerLike;
  endX: number;
  // What the screen showed between the two ends when the link closed: a
  // program that has written over it since has taken the link away.
  text: string;
}

interface StandingLink {
  uri: string;
  text: string;
  range: IBufferRange;
}

interface OpenHyperlink {
  uri: string;
  buffer: 'normal' | 'alternate';
  start: MarkerLike;
  startX: number;
}

// Enough for every link on a screen and its scroll-back many times over;
// the oldest go first.
const MAX_HYPERLINKS = 2000;

// The hyperlinks a program printed (OSC 8), each from where its text began
// to where it ended, across rows.
export class Hyperlinks implements IDisposable {
  private links: Hyperlink[] = [];
  private open: OpenHyperlink | null = null;
  private readonly disposables: IDisposable[];

  constructor(private readonly term: TerminalLike) {
    this.disposables = [
      term.parser.registerOscHandler(8, (data) => this.onOsc(data)),
      term.buffer.onBufferChange(() => this.onBufferChange()),
    ];
  }

  // "params;uri": a URI begins a link, an empty one ends it. Taken here, so
  // the widget's own one-row links never form.
  private onOsc(data: string): boolean {
    const semi = data.indexOf(';');
    if (semi < 0) return true;
    const uri = data.slice(semi + 1);
    this.close();
    if (uri !== '') this.begin(uri);
    return true;
  }

  // The cursor as the place the next character goes: past the last column
  // it is the start of the next row.
  private cursor(): { offset: number; x: number } {
    const b = this.term.buffer.active;
    if (b.cursorX >= this.term.cols) return { offset: 1, x: 0 };
    return { offset: 0, x: b.cursorX };
  }

  // A place on the cursor's row (or `offset` rows below) that follows the
  // buffer as it scrolls. A widget that keeps no marks on the alternate
  // screen (the headless one) gets a fixed row there: that screen has no
  // scroll-back, and a link that scrolled fails the text check.
  private mark(offset: number): MarkerLike {
    const marker = this.term.registerMarker(offset);
    if (marker) return marker;
    const b = this.term.buffer.active;
    return { line: b.baseY + b.cursorY + offset, isDisposed: false, dispose() {} };
  }

  private begin(uri: string): void {
    const { offset, x } = this.cursor();
    const start = this.mark(offset);
    this.open = { uri, buffer: this.term.buffer.active.type, start, startX: x };
  }

  private close(): void {
    const open = this.open;
    this.open = null;
    if (!open) return;
    const b = this.term.buffer.active;
    // The end is where the next character would go, which is on this row
    // even past its last column.
    const endX = Math.min(b.cursorX, this.term.cols);
    const end = this.mark(0);
    if (open.start.isDisposed || b.type !== open.buffer) {
      open.start.dispose();
      end.dispose();
      return;
    }
    const before = end.line < open.start.line || (end.line === open.start.line && endX <= open.startX);
    const text = before ? '' : spanText(b, { x: open.startX, line: open.start.line }, { x: endX, line: end.line }).text;
    if (text.trim() === '') {
      open.start.dispose();
      end.dispose();
      return;
    }
    this.links.push({ uri: open.uri, buffer: open.buffer, start: open.start, startX: open.startX, end, endX, text });
    while (this.links.length > MAX_HYPERLINKS) this.drop(this.links[0]);
  }

  private drop(link: Hyperlink): void {
    link.start.dispose();
    link.end.dispose();
    this.links = this.links.filter((l) => l !== link);
  }

  // Leaving the alternate screen erases it, and its links with it.
  private onBufferChange(): void {
    if (this.open) {
      this.open.start.dispose();
      this.open = null;
    }
    for (const l of this.links.filter((x) => x.buffer === 'alternate')) this.drop(l);
  }

  // The hyperlinks on buffer lines `first` to `last` (0-based) as they
  // still stand, with their range on the screen and their visible text.
  within(first: number, last: number): StandingLink[] {
    const b = this.term.buffer.active;
    const out: StandingLink[] = [];
    for (const link of [...this.links]) {
      if (link.buffer !== b.type) continue;
      if (link.start.isDisposed || link.end.isDisposed) {
        this.drop(link);
        continue;
      }
      if (last < link.start.line || first > link.end.line) continue;
      const shown = spanText(b, { x: link.startX, line: link.start.line }, { x: link.endX, line: link.end.line });
      if (shown.text !== link.text) {
        this.drop(link);
        continue;
      }
      // The range runs from the first to the last cell that shows text.
      let from = 0;
      while (from < shown.text.length && shown.text[from] === ' ') from += 1;
      let to = shown.text.length - 1;
      while (to > from && shown.text[to] === ' ') to -= 1;
      const range = { start: shown.starts[from], end: shown.ends[to] };
      // A link that ended where the next row begins is not on that row; the
      // widget would take it as covering the row and drop what is.
      if (range.start.y > last + 1 || range.end.y < first + 1) continue;
      out.push({ uri: link.uri, text: link.text.trim(), range });
    }
    return out;
  }

  dispose(): void {
    for (const d of this.disposables) d.dispose();
    for (const l of [...this.links]) this.drop(l);
    this.open?.start.dispose();
    this.open = null;
  }
}

const before = (p: Cell, q: Cell) => p.y < q.y || (p.y === q.y && p.x < q.x);
const overlaps = (a: IBufferRange, b: IBufferRange) => !before(a.end, b.start) && !before(b.end, a.start);
const covers = (r: IBufferRange, c: Cell) => !before(c, r.start) && !before(r.end, c);

// Why a click asks first, and what the user reads on the link's cells.
export interface LinkCheck {
  // 'address': the screen shows another address there; 'characters': the
  // words hold characters that show as nothing or as another's letters.
  why: 'address' | 'characters';
  shown: string;
}

export interface FoundLink {
  // Where the link goes, and the text it shows.
  uri: string;
  text: string;
  range: IBufferRange;
  // A hyperlink, whose text may say something other than its target.
  hyperlink: boolean;
  // Set when a click is to show the target first.
  check?: LinkCheck;
}

// A text read off the screen as it shows: what shows nothing left out,
// with the offset of each code unit kept in the text as read.
interface ShownText extends ScreenText {
  read: number[];
}

function shownText(t: ScreenText): ShownText {
  const out: ShownText = { text: '', starts: [], ends: [], read: [] };
  for (let i = 0; i < t.text.length; ) {
    const ch = String.fromCodePoint(t.text.codePointAt(i) ?? 0);
    if (!INVISIBLE.test(ch)) {
      for (let k = 0; k < ch.length; k++) {
        out.starts.push(t.starts[i + k]);
        out.ends.push(t.ends[i + k]);
        out.read.push(i + k);
      }
      out.text += ch;
    }
    i += ch.length;
  }
  return out;
}

// The addresses a reader sees on the logical line of buffer line `y`
// (0-based), with their cells, and the line's last row.
function addressesOfLine(buffer: BufferLike, y: number): { found: { url: string; range: IBufferRange }[]; last: number } {
  const line = logicalLine(buffer, y);
  const shown = shownText(line);
  const found = visibleAddresses(shown.text).map(({ start, end, url }) => ({ url, range: { start: shown.starts[start], end: shown.ends[end - 1] } }));
  return { found, last: line.last };
}

// How many rows of a hyperlink are read for the addresses shown over it.
const MAX_LINK_ROWS = 200;

// What a click on hyperlink `h` shows first, if anything: every address
// shown over its cells, whole or in part, must be its target, and its words
// must not mislead.
function hyperlinkCheck(buffer: BufferLike, h: StandingLink): LinkCheck | undefined {
  let target: URL;
  try {
    target = new URL(h.uri);
  } catch {
    return { why: 'address', shown: withoutInvisible(h.text) };
  }
  const other: string[] = [];
  const last = Math.min(h.range.end.y - 1, h.range.start.y - 1 + MAX_LINK_ROWS);
  for (let y = h.range.start.y - 1; y <= last; ) {
    const line = addressesOfLine(buffer, y);
    for (const a of line.found) {
      if (overlaps(a.range, h.range) && addressDiffers(a.url, target) && !other.includes(a.url)) other.push(a.url);
    }
    y = line.last + 1;
  }
  if (other.length > 0) return { why: 'address', shown: other.join(' ') };
  if (misleadingCharacters(h.text)) return { why: 'characters', shown: withoutInvisible(h.text) };
  return undefined;
}

// The runs of an address's cells (one a code unit) that no hyperlink
// takes, each as a range.
function uncoveredParts(a: { starts: Cell[]; ends: Cell[] }, links: StandingLink[]): IBufferRange[] {
  const out: IBufferRange[] = [];
  let from = -1;
  for (let i = 0; i <= a.starts.length; i++) {
    const free = i < a.starts.length && !links.some((l) => covers(l.range, a.starts[i]));
    if (free && from < 0) from = i;
    if (!free && from >= 0) {
      out.push({ start: a.starts[from], end: a.ends[i - 1] });
      from = -1;
    }
  }
  return out;
}

// The links on buffer line `y` (1-based, as the widget asks): the
// hyperlinks there, then the plain addresses of its logical line where no
// hyperlink covers them.
export function linksOnLine(buffer: BufferLike, hyperlinks: Hyperlinks, y: number): FoundLink[] {
  const out: FoundLink[] = hyperlinks.within(y - 1, y - 1).map((h) => ({ ...h, hyperlink: true, check: hyperlinkCheck(buffer, h) }));
  if (!buffer.getLine(y - 1)) return out;
  const line = logicalLine(buffer, y - 1);
  const shown = shownText(line);
  for (const { start, end, url } of webAddresses(shown.text)) {
    const range = { start: shown.starts[start], end: shown.ends[end - 1] };
    if (range.start.y > y || range.end.y < y) continue;
    const written = line.text.slice(shown.read[start], end < shown.read.length ? shown.read[end] : line.text.length);
    // A plain address opens what it reads; it asks only when that reading
    // is in doubt.
    const check: LinkCheck | undefined =
      INVISIBLE.test(written) || /[^\x00-\x7f]/.test(writtenHost(url)) ? { why: 'characters', shown: url } : undefined;
    const covering = hyperlinks.within(range.start.y - 1, range.end.y - 1);
    const cells = { starts: shown.starts.slice(start, end), ends: shown.ends.slice(start, end) };
    for (const part of uncoveredParts(cells, covering)) {
      if (part.start.y > y || part.end.y < y) continue;
      out.push({ uri: url, text: url, range: part, hyperlink: false, ...(check ? { check } : {}) });
    }
  }
  return out;
}

export interface LinkEvents {
  // The pointer is on a link (at the given place in the page; `asks`: a
  // click shows the target first), or has left.
  hover(target: string, event: MouseEvent, asks: boolean): void;
  leave(): void;
  // A link that may not go where it reads was clicked: the user is to see
  // its target before it opens (by calling `open`).
  confirm(target: string, check: LinkCheck, open: () => void): void;
  failure(error: unknown): void;
}

// The target as the user is shown it: the parsed form, in which a host
// that only looks like another's is spelled out (punycode).
export function shownTarget(uri: string): string {
  try {
    return new URL(uri).href;
  } catch {
    return uri;
  }
}

// The host (and port) a target goes to, spelled out as above.
export function targetHost(uri: string): string {
  try {
    return new URL(uri).host;
  } catch {
    return '';
  }
}

// `text` of at most `max` characters: a longer one keeps its start and its
// end, cut in the middle.
export function middleCut(text: string, max: number): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  const head = Math.ceil((max - 1) * 0.6);
  const tail = max - 1 - head;
  return `${chars.slice(0, head).join('')}…${chars.slice(chars.length - tail).join('')}`;
}

// How much of a target the tip beside the pointer shows.
const TIP_CHARS = 300;

// The widget this view shows: the browser one (registerLinkProvider).
interface LinkTerminal extends TerminalLike {
  options: { linkHandler?: unknown };
  registerLinkProvider(provider: { provideLinks(y: number, callback: (links: ILink[] | undefined) => void): void }): IDisposable;
}

export function followTerminalLinks(term: LinkTerminal, events: LinkEvents): IDisposable {
  const open = (uri: string) => {
    if (!webLink(uri)) return;
    openExternalUrl(uri).catch(events.failure);
  };
  const hyperlinks = new Hyperlinks(term);
  // Nothing reaches the widget's own handling any more; should anything,
  // it opens as a plain link does rather than through an engine dialog.
  term.options.linkHandler = { activate: (_event: MouseEvent, uri: string) => open(uri), allowNonHttpProtocols: false };
  const provider = term.registerLinkProvider({
    provideLinks(y, callback) {
      const links: ILink[] = linksOnLine(term.buffer.active, hyperlinks, y)
        .filter((l) => webLink(l.uri))
        .map((l) => ({
          range: l.range,
          text: l.uri,
          activate: () => {
            if (l.check) events.confirm(shownTarget(l.uri), l.check, () => open(l.uri));
            else open(l.uri);
          },
          hover: (event: MouseEvent) => events.hover(middleCut(shownTarget(l.uri), TIP_CHARS), event, l.check !== undefined),
          leave: () => events.leave(),
        }));
      callback(links.length > 0 ? links : undefined);
    },
  });
  return {
    dispose() {
      provider.dispose();
      hyperlinks.dispose();
    },
  };
}
