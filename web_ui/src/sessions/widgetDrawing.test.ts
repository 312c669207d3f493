import { Terminal } from '@xterm/xterm';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { paceDrawing, syncScrollbarPerFrame } from './widgetDrawing';

// The widget as far as pacing touches it: a draw of rows, the request for
// one (answered at the next frame), and the event after each parsed write.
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
  const parsed = new Set<() => void>();
  const term = {
    onWriteParsed(listener: () => void) {
      parsed.add(listener);
      return { dispose: () => parsed.delete(listener) };
    },
    _core: { _renderService: service },
  };
  const writeParsed = () => {
    for (const l of parsed) l();
  };
  return { term, service, drawn, writeParsed, listeners: () => parsed.size };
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

  test('the last screen of a flood is drawn once the backlog is parsed, not at the pace', async () => {
    vi.useFakeTimers();
    const w = fakeWidget();
    let busy = true;
    const pacing = paceDrawing(w.term, () => busy, 100)!;
    w.service._renderRows(0, 47);
    w.service._renderRows(0, 47);
    // A write parsed with the backlog still there: still held.
    w.writeParsed();
    await Promise.resolve();
    expect(w.drawn).toEqual(['0-47']);
    busy = false;
    w.writeParsed();
    await Promise.resolve();
    expect(w.drawn).toEqual(['0-47', '0-47']);
    // Nothing more is held: the pace's timer was let go with it.
    await vi.advanceTimersByTimeAsync(200);
    expect(w.drawn).toEqual(['0-47', '0-47']);
    pacing.dispose();
    expect(w.listeners()).toBe(0);
  });

  test('a widget whose drawing is not where it is expected is left alone', () => {
    expect(paceDrawing({}, () => true, 100)).toBeNull();
    expect(paceDrawing({ _core: { _renderService: {} } }, () => true, 100)).toBeNull();
    const { _core } = fakeWidget().term;
    expect(paceDrawing({ _core }, () => true, 100)).toBeNull();
  });

  test('the installed widget has the drawing and the viewport this reaches for', () => {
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
    const scrollbar = syncScrollbarPerFrame(term, () => false);
    expect(scrollbar).not.toBeNull();
    scrollbar?.dispose();
    term.dispose();
    el.remove();
    vi.unstubAllGlobals();
  });
});

// The widget's viewport as far as the scrollbar sync touches it: the update
// after each line (no arguments), the one queued for the frame (with the
// position it keeps), and the user's scrolls.
function fakeViewport() {
  const calls: string[] = [];
  let queued = false;
  const viewport = {
    _sync(...args: unknown[]) {
      calls.push(args.length === 0 ? 'sync' : `sync(${String(args[0])})`);
    },
    queueSync() {
      queued = true;
    },
    scrollLines(n: number) {
      calls.push(`lines ${n}`);
    },
    scrollToLine(n: number) {
      calls.push(`to ${n}`);
    },
  };
  const element = document.createElement('div');
  const frame = () => {
    if (!queued) return;
    queued = false;
    viewport._sync(undefined);
  };
  return { term: { element, _core: { _viewport: viewport } }, viewport, element, calls, frame };
}

describe('scrollbar brought up to date once a frame while output is backlogged', () => {
  test('line by line while idle; once a frame while busy', () => {
    const v = fakeViewport();
    let busy = false;
    syncScrollbarPerFrame(v.term, () => busy);
    v.viewport._sync();
    v.viewport._sync();
    expect(v.calls).toEqual(['sync', 'sync']);
    busy = true;
    for (let i = 0; i < 100; i++) v.viewport._sync();
    expect(v.calls).toEqual(['sync', 'sync']);
    v.frame();
    expect(v.calls).toEqual(['sync', 'sync', 'sync(undefined)']);
  });

  test("a user's scroll starts from where the text is", () => {
    const v = fakeViewport();
    const s = syncScrollbarPerFrame(v.term, () => true)!;
    const cases: [string, () => void, string][] = [
      ['page keys', () => v.viewport.scrollLines(-48), 'lines -48'],
      ['scroll to a line', () => v.viewport.scrollToLine(7), 'to 7'],
      ['the wheel', () => v.element.dispatchEvent(new Event('wheel')), ''],
      ['the scrollbar taken hold of', () => v.element.dispatchEvent(new Event('pointerdown')), ''],
    ];
    for (const [name, scroll, after] of cases) {
      v.calls.length = 0;
      v.viewport._sync();
      scroll();
      expect(v.calls, name).toEqual(after ? ['sync', after] : ['sync']);
      // Nothing behind: a second scroll needs no update first.
      v.calls.length = 0;
      scroll();
      expect(v.calls, name).toEqual(after ? [after] : []);
    }
    s.dispose();
    v.viewport._sync();
    v.calls.length = 0;
    v.element.dispatchEvent(new Event('wheel'));
    expect(v.calls).toEqual([]);
  });

  test('a widget whose viewport is not where it is expected is left alone', () => {
    expect(syncScrollbarPerFrame({}, () => true)).toBeNull();
    expect(syncScrollbarPerFrame({ _core: { _viewport: { _sync() {} } } }, () => true)).toBeNull();
  });
});
