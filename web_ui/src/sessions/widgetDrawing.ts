// Where the terminal widget's drawing costs a flood dearly, changed from
// outside. xterm keeps its renderer and viewport on its core, outside the
// public interface; when they are not where this expects them, the widget
// is left as it is.
//
// The widget redraws its whole screen each time it scrolls, to move a
// selection along with the text, also when nothing is selected: while
// output scrolls, every frame was drawn twice, and a flood spent a quarter
// of its time on it. Here that redraw runs only while a selection is shown,
// and once more to take it away.

type SelectionRedraw = (start: unknown, end: unknown, columnMode: unknown) => void;

interface WithRenderer {
  _core?: { _renderService?: { handleSelectionChanged?: SelectionRedraw } };
}

// A click leaves start and end on the same cell: the widget shows nothing
// for it, and neither is anything redrawn here.
function isSelection(start: unknown, end: unknown): boolean {
  if (!Array.isArray(start) || !Array.isArray(end)) return false;
  return start[0] !== end[0] || start[1] !== end[1];
}

// Answers whether the widget's redraw could be reached.
export function drawSelectionOnlyWhenShown(term: unknown): boolean {
  const renderer = (term as WithRenderer)?._core?._renderService;
  const redraw = renderer?.handleSelectionChanged;
  if (!renderer || typeof redraw !== 'function') return false;
  let shown = false;
  renderer.handleSelectionChanged = (start, end, columnMode) => {
    const selected = isSelection(start, end);
    if (!selected && !shown) return;
    shown = selected;
    redraw.call(renderer, start, end, columnMode);
  };
  return true;
}

// While output floods in faster than the widget takes it, a frame drawn
// costs as much as parsing a few hundred kilobytes (in the window's engine
// more than 20 ms), and at 60 frames a second drawing took over half the
// time; nobody reads text scrolling by at that rate. So while a backlog
// waits, the screen is drawn at most every PACE_MS. Ordinary output and
// keystroke echo never build a backlog of BACKLOG_BYTES and are drawn at the
// next frame as before, and so is the last screen of a flood.
export const PACE_MS = 100;
export const BACKLOG_BYTES = 256 << 10;

type RowsDraw = (start: number, end: number) => void;

interface WithRows {
  onWriteParsed?: (listener: () => void) => { dispose(): void };
  _core?: { _renderService?: { _renderRows?: RowsDraw; refreshRows?: RowsDraw } };
}

// Draws the screen at most every `paceMs` while `busy()` holds; a draw that
// comes sooner is held and done at the end of the pace, or as soon as the
// widget has parsed its way out of the backlog. Answers null when the
// widget's drawing could not be reached (it then draws every frame, as it
// does on its own).
export function paceDrawing(term: unknown, busy: () => boolean, paceMs: number): { dispose(): void } | null {
  const widget = term as WithRows;
  const renderer = widget?._core?._renderService;
  const draw = renderer?._renderRows;
  const refresh = renderer?.refreshRows;
  if (!renderer || typeof draw !== 'function' || typeof refresh !== 'function' || typeof widget.onWriteParsed !== 'function') {
    return null;
  }
  let last = -Infinity;
  let heldStart = Infinity;
  let heldEnd = -1;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (heldEnd < 0) return;
    const [start, end] = [heldStart, heldEnd];
    heldStart = Infinity;
    heldEnd = -1;
    refresh.call(renderer, start, end);
  };
  renderer._renderRows = (start: number, end: number) => {
    const now = performance.now();
    if (busy() && now - last < paceMs) {
      heldStart = Math.min(heldStart, start);
      heldEnd = Math.max(heldEnd, end);
      if (timer === null) timer = setTimeout(flush, paceMs - (now - last));
      return;
    }
    last = now;
    draw.call(renderer, start, end);
  };
  const parsed = widget.onWriteParsed(() => {
    if (!busy()) flush();
  });
  return {
    dispose: () => {
      parsed.dispose();
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

type ViewportCall = (...args: unknown[]) => void;

interface WithViewport {
  element?: HTMLElement;
  _core?: { _viewport?: { _sync?: ViewportCall; queueSync?: ViewportCall; scrollLines?: ViewportCall; scrollToLine?: ViewportCall } };
}

// The widget brings its scrollbar up to date after every line that scrolls,
// and once more at the next frame. In a flood that is a few hundred
// thousand updates, each making objects of its own (in the window's engine
// nearly a third of a flood's time). While `busy()` holds only the update at
// the frame runs; a scroll by the user first brings the scrollbar up to
// date, so it starts from where the text is. Answers null when the
// widget's viewport is not where this expects it.
export function syncScrollbarPerFrame(term: unknown, busy: () => boolean): { dispose(): void } | null {
  const viewport = (term as WithViewport)?._core?._viewport;
  const sync = viewport?._sync;
  const queue = viewport?.queueSync;
  const lines = viewport?.scrollLines;
  const toLine = viewport?.scrollToLine;
  if (!viewport || typeof sync !== 'function' || typeof queue !== 'function' || typeof lines !== 'function' || typeof toLine !== 'function') {
    return null;
  }
  let behind = false;
  const catchUp = () => {
    if (!behind) return;
    behind = false;
    sync.call(viewport);
  };
  // The update after a line comes without arguments, the one at the frame
  // with the position it keeps.
  viewport._sync = (...args: unknown[]) => {
    if (args.length === 0 && busy()) {
      behind = true;
      queue.call(viewport);
      return;
    }
    behind = false;
    sync.apply(viewport, args);
  };
  viewport.scrollLines = (...args: unknown[]) => {
    catchUp();
    lines.apply(viewport, args);
  };
  viewport.scrollToLine = (...args: unknown[]) => {
    catchUp();
    toLine.apply(viewport, args);
  };
  // A wheel turned or the scrollbar taken hold of: the user's own scroll.
  const element = (term as WithViewport).element;
  const events = ['wheel', 'pointerdown'] as const;
  for (const e of events) element?.addEventListener(e, catchUp, { capture: true });
  return {
    dispose: () => {
      for (const e of events) element?.removeEventListener(e, catchUp, { capture: true });
    },
  };
}
