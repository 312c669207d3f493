// Links in the terminal view: hyperlinks an Agent prints (OSC 8) and plain
// web addresses in its output open through the desktop's opener on one
// click. The widget's own handling would ask with an engine dialog and then
// open a window, which the desktop refuses. Only http(s) addresses open
// (openExternalUrl checks them again); anything else does nothing.
import type { IBufferLine, IDisposable, ILink, Terminal } from '@xterm/xterm';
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

// The line's text with, for each code unit, the 1-based column it starts in.
function lineText(line: IBufferLine): { text: string; columns: number[] } {
  let text = '';
  const columns: number[] = [];
  for (let x = 0; x < line.length; x++) {
    const cell = line.getCell(x);
    if (!cell) break;
    if (cell.getWidth() === 0) continue;
    const chars = cell.getChars() || ' ';
    for (let i = 0; i < chars.length; i++) columns.push(x + 1);
    text += chars;
  }
  return { text, columns };
}

export function followTerminalLinks(term: Terminal, onFailure: (error: unknown) => void): IDisposable {
  const open = (uri: string) => {
    if (!webLink(uri)) return;
    openExternalUrl(uri).catch(onFailure);
  };
  term.options.linkHandler = { activate: (_event, uri) => open(uri), allowNonHttpProtocols: false };
  return term.registerLinkProvider({
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1);
      if (!line) {
        callback(undefined);
        return;
      }
      const { text, columns } = lineText(line);
      const links: ILink[] = webAddresses(text).map(({ start, end, url }) => ({
        range: { start: { x: columns[start], y }, end: { x: columns[end - 1], y } },
        text: url,
        activate: () => open(url),
      }));
      callback(links.length > 0 ? links : undefined);
    },
  });
}
