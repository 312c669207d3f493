// The terminal widget redraws its whole screen each time it scrolls, to move
// a selection along with the text, also when nothing is selected: while
// output scrolls, every frame was drawn twice, and a flood spent a quarter
// of its time on it. Here that redraw runs only while a selection is shown,
// and once more to take it away.
//
// xterm keeps its renderer on its core, outside the public interface; when
// it is not where this expects it, the widget is left as it is.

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
