// One session's stream into the terminal widget: attempts numbered so that
// late events and late stream ids of an older attempt are dropped, keys held
// until the first output and then sent strictly in order, reconnects after
// transient failures.
//
// A stream that ends as lost (the daemon restarted under it, say) is not the
// end of the view: a status read decides. A session that still runs is
// reconnected a few times with backoff, each attempt repainting from the
// host's snapshot; one that has ended shows as stopped.
//
// Output is paced by the widget: each data event answers a promise that
// settles once the widget has taken its bytes in, and the channel holds
// back further events while too many are unsettled. Should a transport burst
// past that anyway, the view ends the stream as a lost connection once
// PENDING_LIMIT bytes wait in the widget, rather than overrun it.
import { failureText, isTransientFailure, sessionErrorText } from './sessionText';

export type TerminalStatus = 'connecting' | 'reconnecting' | 'live' | 'closed' | 'error';

// What a status read found: the session still runs (a read that failed counts
// so), or it has ended.
export type SessionState = 'running' | 'ended';

export interface StreamEvent {
  type?: string;
  data?: string;
  message?: string;
}

export interface StreamDeps {
  // `onEvent` answers a promise for data the widget has yet to take in:
  // the channel holds back further events while many are unsettled.
  start(onEvent: (e: StreamEvent) => Promise<void> | undefined): Promise<() => void>;
  write(base64: string): Promise<unknown>;
  // Hands bytes to the widget; the promise settles once it has taken them in.
  output(bytes: Uint8Array): Promise<void> | void;
  // Reads the session's status and passes its record up.
  refreshStatus(): Promise<SessionState> | SessionState | void;
  onState(status: TerminalStatus, message: string): void;
  report(operation: string, stage: string, error: unknown, attach?: boolean): void;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
  // Milliseconds of a steady clock (Date.now unless given).
  now?(): number;
}

export const RECONNECT_MS = 800;
// Bytes handed to the widget and not yet taken in, past which the stream is
// given up (well below the widget's own limit, where it throws).
export const PENDING_LIMIT = 16 << 20;
export const STREAM_LOST = '会话连接已断开';
// Waits before each try to reconnect a lost stream; once they are used up
// the view gives up with STREAM_LOST. A daemon restart by the watchdog takes
// some 10 s, so the tries span about half a minute: each is due that long
// after the one before was due, counted from the loss, whatever the status
// reads in between take (with the daemon gone each one waits for a daemon
// start).
export const LOST_RETRY_MS = [500, 1000, 2000, 4000, 8000, 8000, 8000];
// With the tries used up, how long the status read may still take to say
// the session has ended (shown stopped) before the view gives up as lost.
export const LAST_STATUS_MS = 2000;
// Texts with which a write fails once the stream's helper has gone: the
// stream's own end decides what follows.
const INPUT_GONE = ['会话输入已断开', '会话已在其他窗口打开'];

// How long a key typed once the stream has been live may wait for it: a key
// that had to wait for the stream acts this soon after it was typed or not
// at all, so keys typed while the view reconnects never arrive in a burst
// long after. Behind earlier writes on a live stream a key waits as long as
// they take.
export const HOLD_MS = 2000;

export function reconnectingText(tryNumber: number, tries: number = LOST_RETRY_MS.length): string {
  return `与会话的连接已中断，正在重新连接（第 ${tryNumber} 次，共 ${tries} 次）…请在连接恢复后再输入`;
}

type FromBase64 = { fromBase64?: (text: string) => Uint8Array };

export function base64ToBytes(text: string): Uint8Array {
  const native = (Uint8Array as unknown as FromBase64).fromBase64;
  if (native) return native(text);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(binary);
}

// A gate that opens at the first output and closes again; writes wait on
// whichever gate is current when they reach the head of the queue.
// `next` waits for the next opening only (true), or for the gate to be
// given up for good (false).
class Gate {
  private open = false;
  // How many times it has closed: a key typed while it was open has waited
  // for the stream only if it closed since.
  shuts = 0;
  private waiters: (() => void)[] = [];
  private nextWaiters: ((opened: boolean) => void)[] = [];
  openUp(): void {
    this.open = true;
    for (const w of this.waiters.splice(0)) w();
    for (const w of this.nextWaiters.splice(0)) w(true);
  }
  shut(): void {
    this.open = false;
    this.shuts++;
  }
  get isOpen(): boolean {
    return this.open;
  }
  giveUp(): void {
    for (const w of this.nextWaiters.splice(0)) w(false);
  }
  wait(): Promise<void> {
    return this.open ? Promise.resolve() : new Promise((r) => this.waiters.push(r));
  }
  next(): Promise<boolean> {
    return new Promise((r) => this.nextWaiters.push(r));
  }
}

// A key on its way: when it was typed, whether the stream had been live by
// then (keys typed before the first output are held however long), and the
// gate's count of closings then (-1: it was closed).
interface TypedKey {
  typedAt: number;
  held: boolean;
  shuts: number;
}

export class TerminalStream {
  status: TerminalStatus = 'connecting';
  message = '';
  // Open from the start so keys typed before the first output are held by
  // the gate, not lost.
  inputEnabled = true;
  private gate = new Gate();
  private attempt = 0;
  private closer: (() => void) | null = null;
  private reconnectTimer: unknown = null;
  // Tries used since the stream was last live, and when it was lost.
  private lostTries = 0;
  private lostSince = 0;
  private disposed = false;
  private queue: Promise<void> = Promise.resolve();
  // Bytes handed to the widget whose promise has not settled yet.
  pending = 0;
  // The stream has produced output at least once.
  private wasLive = false;
  // Keys typed before this time (once live) are dropped: one of them waited
  // too long, and what was typed with it must not arrive without it.
  private dropTypedBefore = -Infinity;

  constructor(private readonly deps: StreamDeps) {}

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private setTimer(fn: () => void, ms: number): unknown {
    return this.deps.setTimer ? this.deps.setTimer(fn, ms) : setTimeout(fn, ms);
  }

  private clearTimer(h: unknown): void {
    if (this.deps.clearTimer) this.deps.clearTimer(h);
    else clearTimeout(h as ReturnType<typeof setTimeout>);
  }

  private setState(status: TerminalStatus, message: string): void {
    this.status = status;
    this.message = message;
    this.deps.onState(status, message);
  }

  connect(): void {
    if (this.disposed) return;
    const attempt = ++this.attempt;
    if (this.lostTries > 0) this.setState('reconnecting', reconnectingText(this.lostTries));
    else this.setState('connecting', '');
    const current = () => !this.disposed && attempt === this.attempt;
    this.deps
      .start((e) => (current() ? this.onEvent(e) : undefined))
      .then(
        (close) => {
          if (!current()) {
            close();
            return;
          }
          this.closer = close;
        },
        (e) => {
          if (!current()) return;
          if (isTransientFailure(e)) this.reconnect();
          // A daemon that says the session no longer runs is worth a status
          // read at once.
          else if (this.lostTries > 0) this.lost(e, /not running/i.test(failureText(e)));
          else this.fail(e, '无法连接会话，请返回列表后重试');
        },
      );
  }

  private onEvent(e: StreamEvent): Promise<void> | undefined {
    if (e.type === 'data') {
      const bytes = base64ToBytes(typeof e.data === 'string' ? e.data : '');
      if (this.pending + bytes.length > PENDING_LIMIT) {
        this.lose();
        return undefined;
      }
      let taken: unknown;
      try {
        taken = this.deps.output(bytes);
      } catch {
        this.lose();
        return undefined;
      }
      this.inputEnabled = true;
      this.lostTries = 0;
      this.wasLive = true;
      this.gate.openUp();
      if (this.status !== 'live' || this.message !== '') this.setState('live', '');
      if (!(taken instanceof Promise)) return undefined;
      this.pending += bytes.length;
      const settle = () => {
        this.pending -= bytes.length;
      };
      return taken.then(settle, settle);
    } else if (e.type === 'closed') {
      this.stopped();
      void this.deps.refreshStatus();
    } else if (e.type === 'error') {
      const message = e.message ?? '';
      if (isTransientFailure(message)) this.reconnect();
      else if (message.includes('其他窗口')) {
        this.fail(message, '会话连接已断开，请重新打开会话');
        void this.deps.refreshStatus();
      } else this.lost(message);
    }
    return undefined;
  }

  // The stream ended for good: input off, nothing more to send.
  private stopped(): void {
    this.inputEnabled = false;
    this.lostTries = 0;
    this.gate.shut();
    this.gate.giveUp();
    this.setState('closed', '');
  }

  // The stream ended as lost: reconnect on the schedule of LOST_RETRY_MS,
  // counted from the loss, while tries are left. A status read runs beside
  // the first try, after the last, and when the daemon says the session no
  // longer runs (`read`): should it find the session ended, the view shows
  // it stopped instead. It never holds a try back, and there is none between
  // the tries otherwise: with the daemon gone each read waits for a daemon
  // start, and the desktop starts one at a time.
  private lost(error: unknown, read = false): void {
    const attempt = ++this.attempt;
    this.closeStream();
    this.gate.shut();
    this.cancelReconnect();
    const first = this.lostTries === 0;
    if (first) {
      this.lostSince = this.now();
      this.setState('connecting', '');
    }
    const current = () => !this.disposed && attempt === this.attempt;
    const readStatus = () =>
      Promise.resolve(this.deps.refreshStatus()).then(
        (state) => state,
        () => 'running' as const,
      );
    if (this.lostTries >= LOST_RETRY_MS.length) {
      const read = readStatus();
      const giveUp = () => {
        if (!current()) return;
        this.cancelReconnect();
        this.fail(error, '会话连接已断开，请重新打开会话');
      };
      read.then((state) => {
        if (!current()) return;
        if (state === 'ended') {
          this.cancelReconnect();
          this.stopped();
        } else giveUp();
      });
      this.reconnectTimer = this.setTimer(() => {
        this.reconnectTimer = null;
        giveUp();
      }, LAST_STATUS_MS);
      return;
    }
    const due = this.lostSince + LOST_RETRY_MS.slice(0, this.lostTries + 1).reduce((a, b) => a + b, 0);
    this.lostTries++;
    this.setState('reconnecting', reconnectingText(this.lostTries));
    this.reconnectTimer = this.setTimer(
      () => {
        this.reconnectTimer = null;
        if (current()) this.connect();
      },
      Math.max(0, due - this.now()),
    );
    if (!first && !read) return;
    const tries = this.attempt;
    readStatus().then((state) => {
      // Still in this series of tries (a later loss has taken a new attempt
      // number, but not a live stream).
      if (this.disposed || state !== 'ended' || this.lostTries === 0 || this.attempt < tries) return;
      ++this.attempt;
      this.cancelReconnect();
      this.closeStream();
      this.stopped();
    });
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) this.clearTimer(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  // The widget cannot take more: end this stream as a lost connection.
  private lose(): void {
    ++this.attempt;
    this.closeStream();
    this.fail(STREAM_LOST, '会话连接已断开，请重新打开会话');
    this.deps.refreshStatus();
  }

  reconnect(): void {
    if (this.disposed || this.reconnectTimer !== null) return;
    ++this.attempt;
    this.gate.shut();
    this.setState('connecting', '');
    this.closeStream();
    this.reconnectTimer = this.setTimer(() => {
      this.reconnectTimer = null;
      this.connect();
    }, RECONNECT_MS);
  }

  private fail(error: unknown, fallback: string): void {
    this.inputEnabled = false;
    this.lostTries = 0;
    this.gate.shut();
    this.gate.giveUp();
    const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
    this.deps.report('session-attach-app', 'stream', text || fallback, true);
    this.setState('error', sessionErrorText(text, fallback));
  }

  private closeStream(): void {
    const close = this.closer;
    this.closer = null;
    close?.();
  }

  // Data the widget produced: queued behind earlier writes, sent once the
  // stream has produced output. Dropped while input is disabled. Once the
  // stream has been live, a key that waited for the stream (typed while it
  // was away, or it went away since) and whose turn comes more than HOLD_MS
  // after it was typed is dropped, with every key typed before that moment.
  input(data: string): void {
    if (this.disposed || !this.inputEnabled) return;
    const encoded = bytesToBase64(new TextEncoder().encode(data));
    const key: TypedKey = { typedAt: this.now(), held: this.wasLive, shuts: this.gate.isOpen ? this.gate.shuts : -1 };
    this.queue = this.queue.then(async () => {
      await this.gate.wait();
      if (this.stale(key)) return;
      await this.send(encoded, true, key);
    });
  }

  private stale(key: TypedKey): boolean {
    if (!key.held) return false;
    if (key.typedAt < this.dropTypedBefore) return true;
    if (key.shuts === this.gate.shuts) return false;
    const now = this.now();
    if (now - key.typedAt <= HOLD_MS) return false;
    this.dropTypedBefore = now;
    return true;
  }

  // One write. With `again`, a write that meets the helper gone is sent once
  // more, still in order, when the next stream of this view is live in
  // time, and dropped when the view gives up.
  private async send(encoded: string, again: boolean, key: TypedKey): Promise<void> {
    if (this.disposed) return;
    try {
      await this.deps.write(encoded);
    } catch (e) {
      if (this.disposed) return;
      this.deps.report('session-terminal-input', 'input', e);
      if (isTransientFailure(e)) this.reconnect();
      else if (again && INPUT_GONE.includes(failureText(e))) {
        if ((await this.gate.next()) && !this.stale({ ...key, held: true, shuts: -1 })) await this.send(encoded, false, key);
      } else this.fail(e, '会话输入失败，请重新打开会话');
    }
  }

  dispose(): void {
    this.disposed = true;
    ++this.attempt;
    this.closeStream();
    if (this.reconnectTimer !== null) this.clearTimer(this.reconnectTimer);
    this.reconnectTimer = null;
    this.gate.giveUp();
    this.gate.openUp();
  }
}

export function terminalStatusText(status: TerminalStatus, message: string, sessionRunning: boolean): string {
  if (status === 'live') return '运行中';
  if (status === 'connecting') return '正在连接';
  if (status === 'reconnecting') return '正在重新连接';
  if (status === 'closed') return sessionRunning ? '终端已关闭' : 'Agent 已停止';
  return message.includes('其他窗口') ? '已在其他窗口打开' : '连接已断开';
}

// The key that leaves the terminal view. Agents take Tab, Shift+Tab and
// Escape; Control+Shift with an arrow is what terminal emulators keep for
// themselves, so no program in a terminal relies on it.
export const LEAVE_KEY_TEXT = 'Ctrl+Shift+↑';

export function isLeaveKey(ev: Pick<KeyboardEvent, 'type' | 'key' | 'altKey' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  return ev.type === 'keydown' && ev.key === 'ArrowUp' && ev.ctrlKey && ev.shiftKey && !ev.altKey && !ev.metaKey;
}

// PageUp/PageDown without Alt, Control or Meta scroll the widget locally.
export function pageScroll(ev: Pick<KeyboardEvent, 'type' | 'key' | 'altKey' | 'ctrlKey' | 'metaKey'>): number {
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return 0;
  if (ev.key === 'PageUp') return -1;
  if (ev.key === 'PageDown') return 1;
  return 0;
}
