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
// While the pointer is on a link its target is shown. A hyperlink whose
// text reads as an address other than its target opens only after the user
// has seen where it goes (`confirm`).
import type { IBufferRange, IDisposable, ILink } from '@xterm/xterm';
import { openExternalUrl } from '../data/desktopCommands';

const WEB_ADDRESS = /https?:\/\/[^\s"'<>`\u3000-\u303f\uff01-\uff60]+/g;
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

// The addresses in `text` as [start, end) code-unit offsets; a closing
// bracket stays when the address opened one.
export function webAddresses(text: string): { start: number; end: number; url: string }[] {
  const out: { start: number; end: number; url: string }[] = [];
  for (const m of text.matchAll(WEB_ADDRESS)) {
    let url = m[0];
    for (;;) {
      const cut = url.replace(TRAILING, '');
      const kept = url.slice(cut.length);
      if (kept === '') break;
      // "(…)" around a part of the address: its ")" belongs to it.
      if (kept.startsWith(')') && (cut.match(/\(/g)?.length ?? 0) > (cut.match(/\)/g)?.length ?? 0)) {
        url = cut + ')';
        break;
      }
      url = cut;
    }
    if (webLink(url)) out.push({ start: m.index, end: m.index + url.length, url });
  }
  return out;
}

// A host name with at least one dot, an optional port, then a path, query
// or fragment: what a link's text looks like when it names a place without
// its scheme ("github.com/owner/repo").
const BARE_ADDRESS = /^(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z][a-z0-9-]*(?::\d+)?(?:[/?#]\S*)?$/i;

// Whether a hyperlink's visible text reads as an address that is not where
// the link goes: the text that a user takes for the target and a target
// that is another. A text without a scheme matches a target of either web
// scheme.
export function shownAddressDiffers(shown: string, target: string): boolean {
  const text = shown.trim();
  let targetUrl: URL;
  try {
    targetUrl = new URL(target);
  } catch {
    return true;
  }
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    try {
      return new URL(text).href !== targetUrl.href;
    } catch {
      return true;
    }
  }
  if (!BARE_ADDRESS.test(text)) return false;
  try {
    const bare = new URL(`${targetUrl.protocol}//${text}`);
    return bare.href !== targetUrl.href;
  } catch {
    return true;
  }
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

  // The hyperlinks on buffer line `y` (0-based) as they still stand, with
  // their range on the screen and their visible text.
  at(y: number): { uri: string; text: string; range: IBufferRange }[] {
    const b = this.term.buffer.active;
    const out: { uri: string; text: string; range: IBufferRange }[] = [];
    for (const link of [...this.links]) {
      if (link.buffer !== b.type) continue;
      if (link.start.isDisposed || link.end.isDisposed) {
        this.drop(link);
        continue;
      }
      if (y < link.start.line || y > link.end.line) continue;
      const shown = spanText(b, { x: link.startX, line: link.start.line }, { x: link.endX, line: link.end.line });
      if (shown.text !== link.text) {
        this.drop(link);
        continue;
      }
      // The range runs from the first to the last cell that shows text.
      let first = 0;
      while (first < shown.text.length && shown.text[first] === ' ') first += 1;
      let last = shown.text.length - 1;
      while (last > first && shown.text[last] === ' ') last -= 1;
      const range = { start: shown.starts[first], end: shown.ends[last] };
      // A link that ended where the next row begins is not on that row; the
      // widget would take it as covering the row and drop what is.
      if (range.start.y > y + 1 || range.end.y < y + 1) continue;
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

const overlaps = (a: IBufferRange, b: IBufferRange) => {
  const before = (p: Cell, q: Cell) => p.y < q.y || (p.y === q.y && p.x < q.x);
  return !before(a.end, b.start) && !before(b.end, a.start);
};

export interface FoundLink {
  // Where the link goes, and the text it shows.
  uri: string;
  text: string;
  range: IBufferRange;
  // A hyperlink, whose text may say something other than its target.
  hyperlink: boolean;
}

// The links on buffer line `y` (1-based, as the widget asks): the
// hyperlinks there, then the plain addresses of its logical line that no
// hyperlink covers.
export function linksOnLine(buffer: BufferLike, hyperlinks: Hyperlinks, y: number): FoundLink[] {
  const out: FoundLink[] = hyperlinks.at(y - 1).map((h) => ({ ...h, hyperlink: true }));
  if (!buffer.getLine(y - 1)) return out;
  const line = logicalLine(buffer, y - 1);
  for (const { start, end, url } of webAddresses(line.text)) {
    const range = { start: line.starts[start], end: line.ends[end - 1] };
    if (range.start.y > y || range.end.y < y) continue;
    if (out.some((l) => l.hyperlink && overlaps(l.range, range))) continue;
    out.push({ uri: url, text: url, range, hyperlink: false });
  }
  return out;
}

export interface LinkEvents {
  // The pointer is on a link (at the given place in the page; `asks`: a
  // click shows the target first), or has left.
  hover(target: string, event: MouseEvent, asks: boolean): void;
  leave(): void;
  // A hyperlink whose text names another address was clicked: the user is
  // to see its target before it opens (by calling `open`).
  confirm(target: string, shown: string, open: () => void): void;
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
        .map((l) => {
          const asks = l.hyperlink && shownAddressDiffers(l.text, l.uri);
          return {
            range: l.range,
            text: l.uri,
            activate: () => {
              if (asks) events.confirm(shownTarget(l.uri), l.text, () => open(l.uri));
              else open(l.uri);
            },
            hover: (event: MouseEvent) => events.hover(shownTarget(l.uri), event, asks),
            leave: () => events.leave(),
          };
        });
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
