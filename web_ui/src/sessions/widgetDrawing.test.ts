import { Terminal } from '@xterm/xterm';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { paceDrawing } from './widgetDrawing';

// The widget's render service as far as pacing touches it: a draw of rows,
// and the request for one, which the widget answers at the next frame.
function fakeWidget() {
  const drawn: string[] = [];
  const service = {
    _renderRows(start: number, end: number) {
      drawn.push(`${start}-${end}`);
    },
    refreshRows(start: number, end: number) {
      queueMicrotask(() => service._renderRows(start, end));
    },
  };
  return { term: { _core: { _renderService: service } }, service, drawn };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('drawing paced while output is backlogged', () => {
  test('draws wait for the pace while busy, then come as one', async () => {
    vi.useFakeTimers();
    const w = fakeWidget();
    let busy = true;
    const pacing = paceDrawing(w.term, () => busy, 100);
    expect(pacing).not.toBeNull();
    w.service._renderRows(0, 47);
    expect(w.drawn).toEqual(['0-47']);
    // Within the pace: held, the rows asked for gathered.
    vi.advanceTimersByTime(30);
    w.service._renderRows(10, 20);
    w.service._renderRows(5, 12);
    expect(w.drawn).toEqual(['0-47']);
    // At the pace's end the gathered rows are asked for again and drawn.
    await vi.advanceTimersByTimeAsync(70);
    expect(w.drawn).toEqual(['0-47', '5-20']);
    busy = false;
  });

  test('without a backlog every draw goes through at once', () => {
    const w = fakeWidget();
    paceDrawing(w.term, () => false, 100);
    w.service._renderRows(0, 1);
    w.service._renderRows(0, 1);
    w.service._renderRows(3, 4);
    expect(w.drawn).toEqual(['0-1', '0-1', '3-4']);
  });

  test('the last screen of a flood is drawn once the backlog is gone, not at the pace', async () => {
    vi.useFakeTimers();
    const w = fakeWidget();
    let busy = true;
    const pacing = paceDrawing(w.term, () => busy, 100)!;
    w.service._renderRows(0, 47);
    w.service._renderRows(0, 47);
    busy = false;
    pacing.flush();
    await Promise.resolve();
    expect(w.drawn).toEqual(['0-47', '0-47']);
    // Nothing more is held: the pace's timer was let go with it.
    await vi.advanceTimersByTimeAsync(200);
    expect(w.drawn).toEqual(['0-47', '0-47']);
    pacing.dispose();
  });

  test('a widget whose drawing is not where it is expected is left alone', () => {
    expect(paceDrawing({}, () => true, 100)).toBeNull();
    expect(paceDrawing({ _core: { _renderService: {} } }, () => true, 100)).toBeNull();
  });

  test('the installed widget has the drawing this reaches for', () => {
    // jsdom has no media queries; the widget only listens to one.
    const query = { matches: false, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} };
    vi.stubGlobal('matchMedia', () => query);
    const el = document.createElement('div');
    document.body.appendChild(el);
    const term = new Terminal({ allowProposedApi: true });
    term.open(el);
    const pacing = paceDrawing(term, () => false, 100);
    expect(pacing).not.toBeNull();
    pacing?.dispose();
    term.dispose();
    el.remove();
    vi.unstubAllGlobals();
  });
});
