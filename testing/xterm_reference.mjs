// The window's terminal as a reference for tests: xterm.js (headless, with
// the same width table and scrollback as the terminal view) fed with raw
// bytes and resizes, then described cell by cell.
//
//   node xterm_reference.mjs <web_ui dir>   < cases.json   > screens.json
//
// A case is {"cols":C,"rows":R,"steps":[{"write":"<base64>"} or
// {"resize":[C,R]}, ...]}; the answer is one screen per case:
// {"lines":[...],"wrapped":[...],"cursor":[col,row],"alt":bool}. Each line
// holds one "|"-led field per cell: the characters and width with every
// attribute the cell shows, or, for a cell without a character, only its
// background and inverse (all that shows of it).

import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';

const require = createRequire(path.resolve(process.argv[2], 'package.json'));
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const color = (mode, value) => {
  if (mode === 0) return 'd';
  if (mode === 0x3000000) return 'r' + value.toString(16).padStart(6, '0');
  return 'p' + value;
};

function describe(term) {
  const core = term._core;
  const buffer = term.buffer.active;
  const links = core._oscLinkService;
  const lines = [];
  const wrapped = [];
  for (let y = 0; y < term.rows; y++) {
    const line = buffer.getLine(buffer.viewportY + y);
    wrapped.push(line.isWrapped);
    let text = '';
    for (let x = 0; x < term.cols; x++) {
      const c = line.getCell(x);
      if (c.getWidth() === 0) {
        text += '|>';
        continue;
      }
      const bg = color(c.getBgColorMode(), c.getBgColor());
      if (c.getChars() === '') {
        text += '|_' + (bg === 'd' && !c.isInverse() ? '' : bg + (c.isInverse() ? 'R' : ''));
        continue;
      }
      const ext = c.extended;
      const link = ext.urlId ? links.getLinkData(ext.urlId) : undefined;
      const attrs = [
        c.isBold() && 'B', c.isDim() && 'F', c.isItalic() && 'I', c.isBlink() && 'K',
        c.isInverse() && 'R', c.isInvisible() && 'H', c.isStrikethrough() && 'S', c.isOverline() && 'O',
        // The underline flag and style as set; a link reports its own
        // drawing there otherwise.
        (c.fg & 0x10000000) !== 0 && 'U' + ((ext._ext >> 26) & 7),
      ].filter(Boolean).join('');
      const ul = (c.fg & 0x10000000) === 0 || c.isUnderlineColorDefault() ? ''
        : ' ul' + color(c.getUnderlineColorMode(), c.getUnderlineColor());
      text += `|${c.getChars()}w${c.getWidth()} ${attrs} ${color(c.getFgColorMode(), c.getFgColor())}/${bg}${ul}` +
        (link ? ` link(${link.id ?? ''};${link.uri})` : '');
    }
    lines.push(text);
  }
  return { lines, wrapped, cursor: [buffer.cursorX, buffer.cursorY], alt: buffer.type === 'alternate' };
}

async function run(c) {
  const term = new Terminal({ cols: c.cols, rows: c.rows, scrollback: 10000, allowProposedApi: true });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  for (const step of c.steps) {
    if (step.resize) {
      term.resize(step.resize[0], step.resize[1]);
    } else {
      await new Promise((done) => term.write(Buffer.from(step.write, 'base64'), done));
    }
  }
  const screen = describe(term);
  term.dispose();
  return screen;
}

const cases = JSON.parse(readFileSync(0, 'utf8'));
const screens = [];
for (const c of cases) screens.push(await run(c));
process.stdout.write(JSON.stringify(screens) + '\n');
