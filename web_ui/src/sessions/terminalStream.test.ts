import { Terminal } from '@xterm/xterm';
import { describe, expect, test } from 'vitest';
import {
  LAST_STATUS_MS,
  LOST_RETRY_MS,
  PENDING_LIMIT,
  type SessionState,
  type StreamEvent,
  TerminalStream,
  bytesToBase64,
  isLeaveKey,
  pageScroll,
  reconnectingText,
  terminalStatusText,
} from './terminalStream';

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const b64 = (t: string) => bytesToBase64(new TextEncoder().encode(t));

// `session`: what each status read finds; `writeFails`: every write fails
// so, or only the first `failWrites` of them; `firstWrite`: the first write
// is done once it settles.
function rig(
  opts: { startFails?: unknown; writeFails?: unknown; failWrites?: number; session?: SessionState; clock?: { ms: number }; firstWrite?: Promise<void> } = {},
) {
  const starts: { onEvent(e: StreamEvent): void; resolve(close: () => void): void; reject(e: unknown): void }[] = [];
  const writes: string[] = [];
  const closed: number[] = [];
  // Timers fire by hand; firing one moves the clock to when it was due.
  const clock = opts.clock ?? { ms: 0 };
  const timers: { fn: () => void; ms: number; cancelled?: boolean }[] = [];
  const reports: string[] = [];
  const states: string[] = [];
  const output: string[] = [];
  let refreshes = 0;
  let failedWrites = 0;
  let firstWrite = opts.firstWrite;
  const status = { session: opts.session ?? ('running' as SessionState) };
  const stream = new TerminalStream({
    start: (onEvent) =>
      new Promise((resolve, reject) => {
        starts.push({ onEvent, resolve, reject });
        if (opts.startFails !== undefined) reject(opts.startFails);
      }),
    write: async (data) => {
      if (opts.writeFails !== undefined && failedWrites < (opts.failWrites ?? Infinity)) {
        failedWrites++;
        throw opts.writeFails;
      }
      const wait = firstWrite;
      firstWrite = undefined;
      await wait;
      writes.push(new TextDecoder().decode(Uint8Array.from(atob(data), (c) => c.charCodeAt(0))));
    },
    output: (bytes) => {
      output.push(new TextDecoder().decode(bytes));
    },
    refreshStatus: async () => {
      refreshes++;
      return status.session;
    },
    onState: (s, m) => states.push(m ? `${s}:${m}` : s),
    report: (op, stage) => reports.push(`${op}/${stage}`),
    setTimer: (fn, ms) => {
      const at = clock.ms + ms;
      const t = {
        ms,
        fn: () => {
          clock.ms = Math.max(clock.ms, at);
          fn();
        },
        cancelled: false,
      };
      timers.push(t);
      return t;
    },
    clearTimer: (h) => {
      (h as { cancelled: boolean }).cancelled = true;
    },
    now: () => clock.ms,
  });
  return { stream, starts, writes, closed, timers, reports, states, output, status, clock, refreshes: () => refreshes };
}

describe('terminal stream', () => {
  test('keys typed before the first output are sent in order after it', async () => {
    const r = rig();
    r.stream.connect();
    r.stream.input('e');
    r.stream.input('cho');
    r.stream.input(' hi\r');
    await flush();
    expect(r.writes).toEqual([]);
    r.starts[0].onEvent({ type: 'data', data: b64('$ ') });
    await flush();
    expect(r.output).toEqual(['$ ']);
    expect(r.writes).toEqual(['e', 'cho', ' hi\r']);
    expect(r.stream.status).toBe('live');
  });

  // Keys typed while the view reconnects act within HOLD_MS of being typed
  // or not at all, and never arrive without the keys typed before them.
  test.each([
    ['back in time: every key in order', 1500, ['a', 'b', 'c', 'after']],
    ['back too late: the keys held meanwhile dropped', 2500, ['after']],
  ])('keys typed while reconnecting, %s', async (_name, backAfter, want) => {
    const clock = { ms: 0 };
    const r = rig({ clock });
    r.stream.connect();
    r.starts[0].onEvent({ type: 'data', data: b64('$ ') });
    await flush();
    r.starts[0].onEvent({ type: 'error', message: 'read tcp: broken pipe' });
    r.stream.input('a');
    clock.ms += 400;
    r.stream.input('b');
    clock.ms += backAfter - 500;
    r.stream.input('c');
    clock.ms += 100;
    r.timers.at(-1)!.fn();
    await flush();
    expect(r.writes).toEqual([]);
    r.starts.at(-1)!.onEvent({ type: 'data', data: b64('$ ') });
    await flush();
    r.stream.input('after');
    await flush();
    expect(r.writes).toEqual(want);
  });

  // Keys typed on a live view wait behind a write the desktop is slow to
  // answer as long as it takes: only a stream lost meanwhile makes them
  // keys held for the view to come back.
  test.each([
    ['the view stays live: every key, however long the wait', false, ['e', 'cho', ' hi\r']],
    ['the view reconnects meanwhile, back too late: the rest dropped', true, ['e', 'after']],
  ])('keys behind a slow write, %s', async (_name, lose, want) => {
    let answer = () => {};
    const r = rig({ firstWrite: new Promise<void>((resolve) => (answer = resolve)) });
    r.stream.connect();
    r.starts[0].onEvent({ type: 'data', data: b64('$ ') });
    await flush();
    r.stream.input('e');
    r.stream.input('cho');
    r.stream.input(' hi\r');
    await flush();
    if (lose) r.starts[0].onEvent({ type: 'error', message: 'read tcp: broken pipe' });
    r.clock.ms += 2700;
    answer();
    await flush();
    if (lose) {
      r.timers.at(-1)!.fn();
      r.starts.at(-1)!.onEvent({ type: 'data', data: b64('$ ') });
      await flush();
      r.stream.input('after');
      await flush();
    }
    expect(r.writes).toEqual(want);
  });

  test('a transient error reconnects once after 800 ms; a second one changes nothing', async () => {
    const r = rig();
    r.stream.connect();
    let closes = 0;
    r.starts[0].resolve(() => closes++);
    await flush();
    r.starts[0].onEvent({ type: 'data', data: b64('x') });
    r.starts[0].onEvent({ type: 'error', message: 'read tcp: reset' });
    r.starts[0].onEvent({ type: 'error', message: 'broken pipe' });
    expect(r.timers.map((t) => t.ms)).toEqual([800]);
    expect(closes).toBe(1);
    expect(r.stream.status).toBe('connecting');
    expect(r.reports).toEqual([]);
    // Events of the old attempt are dropped.
    r.starts[0].onEvent({ type: 'data', data: b64('late') });
    expect(r.output).toEqual(['x']);
    r.timers[0].fn();
    expect(r.starts).toHaveLength(2);
    r.starts[1].onEvent({ type: 'data', data: b64('again') });
    expect(r.output).toEqual(['x', 'again']);
  });

  test('a stream id that arrives for an older attempt is closed at once', async () => {
    const r = rig();
    r.stream.connect();
    r.stream.reconnect();
    let closed = false;
    r.starts[0].resolve(() => (closed = true));
    await flush();
    expect(closed).toBe(true);
  });

  test.each([
    [{ type: 'closed' }, 'closed', [], 1],
    [{ type: 'error', message: '会话已在其他窗口打开' }, 'error:该会话已在其他窗口打开', ['session-attach-app/stream'], 1],
    // A lost stream of a session that has ended: stopped, not a lost connection.
    [{ type: 'error', message: '会话连接已断开' }, 'closed', [], 1],
    [{ type: 'error', message: '' }, 'closed', [], 1],
  ])('event %j', async (event, state, reports, refreshes) => {
    const r = rig({ session: 'ended' });
    r.stream.connect();
    r.starts[0].onEvent(event);
    await flush();
    expect(r.states.at(-1)).toBe(state);
    expect(r.reports).toEqual(reports);
    expect(r.refreshes()).toBe(refreshes);
    r.stream.input('dropped');
    await flush();
    expect(r.writes).toEqual([]);
  });

  test('a lost stream of a running session reconnects with backoff, repaints and takes the keys held meanwhile', async () => {
    const r = rig();
    r.stream.connect();
    let closes = 0;
    r.starts[0].resolve(() => closes++);
    await flush();
    r.starts[0].onEvent({ type: 'data', data: b64('$ ') });
    r.stream.input('before\r');
    await flush();
    // The daemon went away under the stream.
    r.starts[0].onEvent({ type: 'error', message: '会话连接已断开' });
    await flush();
    expect(closes).toBe(1);
    expect(r.stream.status).toBe('reconnecting');
    expect(r.states.at(-1)).toBe(`reconnecting:${reconnectingText(1)}`);
    expect(r.timers.map((t) => t.ms)).toEqual([LOST_RETRY_MS[0]]);
    r.stream.input('typed while away\r');
    // The first try finds no daemon yet: the next waits longer.
    r.timers[0].fn();
    expect(r.starts).toHaveLength(2);
    expect(r.stream.status).toBe('reconnecting');
    r.starts[1].onEvent({ type: 'error', message: '会话连接已断开' });
    await flush();
    expect(r.timers.map((t) => t.ms)).toEqual(LOST_RETRY_MS.slice(0, 2));
    expect(r.states.at(-1)).toBe(`reconnecting:${reconnectingText(2)}`);
    r.timers[1].fn();
    r.starts[2].onEvent({ type: 'data', data: b64('repaint') });
    await flush();
    expect(r.stream.status).toBe('live');
    expect(r.output).toEqual(['$ ', 'repaint']);
    expect(r.writes).toEqual(['before\r', 'typed while away\r']);
    expect(r.reports).toEqual([]);
    // One status read, beside the first try; none between the tries.
    expect(r.refreshes()).toBe(1);
    // Live again, a later loss has all its tries again.
    r.starts[2].onEvent({ type: 'error', message: '会话连接已断开' });
    await flush();
    expect(r.timers.at(-1)?.ms).toBe(LOST_RETRY_MS[0]);
  });

  test('when the tries run out the view gives up with the lost connection', async () => {
    const r = rig();
    r.stream.connect();
    for (let i = 0; i <= LOST_RETRY_MS.length; i++) {
      r.starts[i].onEvent({ type: 'error', message: '会话连接已断开' });
      await flush();
      if (i < LOST_RETRY_MS.length) r.timers[i].fn();
    }
    expect(r.timers.slice(0, LOST_RETRY_MS.length).map((t) => t.ms)).toEqual(LOST_RETRY_MS);
    expect(r.stream.status).toBe('error');
    expect(r.states.at(-1)).toBe('error:会话连接已断开');
    expect(r.reports).toEqual(['session-attach-app/stream']);
  });

  // With the daemon gone, each status read waits for a daemon start: the
  // tries keep their schedule from the loss all the same, so the seven span
  // half a minute, and the view then gives up without the read's answer.
  test('status reads that never answer hold no try back', async () => {
    const r = rig();
    const never = new Promise<SessionState>(() => {});
    let reads = 0;
    (r.stream as unknown as { deps: { refreshStatus(): Promise<SessionState> } }).deps.refreshStatus = () => {
      reads++;
      return never;
    };
    r.stream.connect();
    r.starts[0].onEvent({ type: 'data', data: b64('x') });
    const tryTimes: number[] = [];
    for (let i = 0; i < LOST_RETRY_MS.length; i++) {
      r.starts.at(-1)!.onEvent({ type: 'error', message: '会话连接已断开' });
      await flush();
      // Each try takes a second to fail.
      r.timers.at(-1)!.fn();
      tryTimes.push(r.clock.ms);
      r.clock.ms += 1000;
    }
    expect(r.starts).toHaveLength(1 + LOST_RETRY_MS.length);
    expect(reads).toBe(1);
    expect(tryTimes).toEqual([500, 1500, 3500, 7500, 15500, 23500, 31500]);
    r.starts.at(-1)!.onEvent({ type: 'error', message: '会话连接已断开' });
    await flush();
    expect(r.stream.status).toBe('reconnecting');
    r.timers.at(-1)!.fn();
    expect(r.stream.status).toBe('error');
    expect(r.clock.ms).toBeLessThanOrEqual(LOST_RETRY_MS.reduce((a, b) => a + b, 0) + 1000 + LAST_STATUS_MS);
  });

  test('a session that ends while the view reconnects shows as stopped', async () => {
    const r = rig();
    r.stream.connect();
    r.starts[0].onEvent({ type: 'data', data: b64('x') });
    r.starts[0].onEvent({ type: 'error', message: '会话连接已断开' });
    await flush();
    r.timers[0].fn();
    r.status.session = 'ended';
    // The daemon, back, refuses the stream of a session that has ended.
    r.starts[1].reject('session is not running (status: exited)');
    await flush();
    expect(r.stream.status).toBe('closed');
    // The next try, due meanwhile, is called off.
    expect(r.timers.filter((t) => !t.cancelled)).toHaveLength(1);
    expect(r.reports).toEqual([]);
    r.stream.input('dropped');
    await flush();
    expect(r.writes).toEqual([]);
  });

  test('a write that meets the stream gone is sent again, in order, once the view is back', async () => {
    const r = rig({ writeFails: '会话输入已断开', failWrites: 1 });
    r.stream.connect();
    r.starts[0].onEvent({ type: 'data', data: b64('x') });
    r.stream.input('a');
    r.stream.input('b');
    await flush();
    expect(r.writes).toEqual([]);
    expect(r.stream.status).toBe('live');
    r.starts[0].onEvent({ type: 'error', message: '会话连接已断开' });
    await flush();
    r.timers[0].fn();
    r.starts[1].onEvent({ type: 'data', data: b64('y') });
    await flush();
    expect(r.writes).toEqual(['a', 'b']);
    expect(r.stream.status).toBe('live');
  });

  test.each([
    ['dial: ECONNREFUSED', 'connecting'],
    ['no such agent', 'error:no such agent'],
    ['open /Users/a/b', 'error:无法连接会话，请返回列表后重试'],
  ])('start failure %s', async (failure, state) => {
    const r = rig({ startFails: failure });
    r.stream.connect();
    await flush();
    expect(r.states.at(-1)).toBe(state);
  });

  test('a failed write: transient reconnects, any other ends in error', async () => {
    const t = rig({ writeFails: 'broken pipe' });
    t.stream.connect();
    t.starts[0].onEvent({ type: 'data', data: b64('x') });
    t.stream.input('a');
    await flush();
    expect(t.reports).toEqual(['session-terminal-input/input']);
    expect(t.timers).toHaveLength(1);

    const f = rig({ writeFails: 'denied' });
    f.stream.connect();
    f.starts[0].onEvent({ type: 'data', data: b64('x') });
    f.stream.input('a');
    await flush();
    expect(f.states.at(-1)).toBe('error:denied');
  });

  test('after dispose every event and result is dropped', async () => {
    const r = rig();
    r.stream.connect();
    r.stream.dispose();
    r.starts[0].onEvent({ type: 'data', data: b64('x') });
    let closed = false;
    r.starts[0].resolve(() => (closed = true));
    await flush();
    expect(r.output).toEqual([]);
    expect(closed).toBe(true);
  });

  // The widget itself, fed as a transport that paid no heed to pacing would
  // feed it: 60 MiB in one go, past the 50 MB at which the widget throws.
  function widgetRig() {
    const term = new Terminal({ allowProposedApi: true, scrollback: 100 });
    const states: string[] = [];
    let closes = 0;
    let onEvent: (e: StreamEvent) => Promise<void> | undefined = () => undefined;
    const stream = new TerminalStream({
      start: (h) => {
        onEvent = h;
        return Promise.resolve(() => closes++);
      },
      write: async () => {},
      output: (bytes) => new Promise<void>((r) => term.write(bytes, r)),
      refreshStatus: () => 'running' as const,
      onState: (s, m) => states.push(m ? `${s}:${m}` : s),
      report: () => {},
    });
    return { term, stream, states, closes: () => closes, send: (e: StreamEvent) => onEvent(e) };
  }
  const mib = bytesToBase64(new TextEncoder().encode(`${'x'.repeat(1023)}\n`.repeat(1024)));

  test('a burst the widget cannot hold ends the stream as a lost connection, never throws', async () => {
    const r = widgetRig();
    r.stream.connect();
    await flush();
    for (let i = 0; i < 60; i++) r.send({ type: 'data', data: mib });
    expect(r.stream.status).toBe('error');
    expect(r.states.at(-1)).toBe('error:会话连接已断开');
    expect(r.closes()).toBe(1);
    expect(r.stream.pending).toBeLessThanOrEqual(PENDING_LIMIT);
    r.term.dispose();
  });

  test('a transport that waits on what the widget has not taken in delivers all of it', async () => {
    const r = widgetRig();
    r.stream.connect();
    await flush();
    let most = 0;
    for (let i = 0; i < 24; i++) {
      const taken = r.send({ type: 'data', data: mib });
      most = Math.max(most, r.stream.pending);
      if (r.stream.pending > 4 << 20) await taken;
    }
    expect(r.stream.status).toBe('live');
    expect(most).toBeLessThanOrEqual(5 << 20);
    r.term.dispose();
  }, 60000);

  test.each([
    ['live', '', true, '运行中'],
    ['connecting', '', true, '正在连接'],
    ['reconnecting', reconnectingText(2), true, '正在重新连接'],
    ['closed', '', true, '终端已关闭'],
    ['closed', '', false, 'Agent 已停止'],
    ['error', '该会话已在其他窗口打开', true, '已在其他窗口打开'],
    ['error', '无法连接', true, '连接已断开'],
  ] as const)('status text %s %s', (s, m, running, text) => expect(terminalStatusText(s, m, running)).toBe(text));

  test.each([
    [{ key: 'ArrowUp', ctrlKey: true, shiftKey: true }, true],
    [{ key: 'ArrowUp', ctrlKey: true, shiftKey: true, type: 'keyup' }, false],
    [{ key: 'ArrowUp', ctrlKey: true }, false],
    [{ key: 'ArrowUp', shiftKey: true }, false],
    [{ key: 'ArrowUp', ctrlKey: true, shiftKey: true, altKey: true }, false],
    [{ key: 'Escape' }, false],
    [{ key: 'Tab', shiftKey: true }, false],
  ])('key %j leaves the view: %s', (k, leaves) =>
    expect(isLeaveKey({ type: 'keydown', altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...k })).toBe(leaves),
  );

  test.each([
    [{ key: 'PageUp' }, -1],
    [{ key: 'PageUp', shiftKey: true }, -1],
    [{ key: 'PageDown' }, 1],
    [{ key: 'PageUp', ctrlKey: true }, 0],
    [{ key: 'PageDown', altKey: true }, 0],
    [{ key: 'PageDown', metaKey: true }, 0],
    [{ key: 'a' }, 0],
  ])('key %j scrolls %i pages', (k, pages) =>
    expect(pageScroll({ type: 'keydown', altKey: false, ctrlKey: false, metaKey: false, ...k })).toBe(pages),
  );
});
