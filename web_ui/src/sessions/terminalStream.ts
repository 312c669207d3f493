// One session's stream into the terminal widget: attempts numbered so that
// late events and late stream ids of an older attempt are dropped, keys held
// until the first output and then sent strictly in order, reconnects after
// transient failures.
//
// Output is paced by the widget: each data event answers a promise that
// settles once the widget has taken its bytes in, and the channel holds
// back further events while too many are unsettled. Should a transport burst
// past that anyway, the view ends the stream as a lost connection once
// PENDING_LIMIT bytes wait in the widget, rather than overrun it.
import { isTransientFailure, sessionErrorText } from './sessionText';

export type TerminalStatus = 'connecting' | 'live' | 'closed' | 'error';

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
  refreshStatus(): void;
  onState(status: TerminalStatus, message: string): void;
  report(operation: string, stage: string, error: unknown, attach?: boolean): void;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export const RECONNECT_MS = 800;
// Bytes handed to the widget and not yet taken in, past which the stream is
// given up (well below the widget's own limit, where it throws).
export const PENDING_LIMIT = 16 << 20;
export const STREAM_LOST = '会话连接已断开';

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
class Gate {
  private open = false;
  private waiters: (() => void)[] = [];
  openUp(): void {
    this.open = true;
    for (const w of this.waiters.splice(0)) w();
  }
  shut(): void {
    this.open = false;
  }
  wait(): Promise<void> {
    return this.open ? Promise.resolve() : new Promise((r) => this.waiters.push(r));
  }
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
  private disposed = false;
  private queue: Promise<void> = Promise.resolve();
  // Bytes handed to the widget whose promise has not settled yet.
  pending = 0;

  constructor(private readonly deps: StreamDeps) {}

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
    this.setState('connecting', '');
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
      this.gate.openUp();
      if (this.status !== 'live' || this.message !== '') this.setState('live', '');
      if (!(taken instanceof Promise)) return undefined;
      this.pending += bytes.length;
      const settle = () => {
        this.pending -= bytes.length;
      };
      return taken.then(settle, settle);
    } else if (e.type === 'closed') {
      this.inputEnabled = false;
      this.gate.shut();
      this.setState('closed', '');
      this.deps.refreshStatus();
    } else if (e.type === 'error') {
      if (isTransientFailure(e.message ?? '')) this.reconnect();
      else {
        this.fail(e.message ?? '', '会话连接已断开，请重新打开会话');
        this.deps.refreshStatus();
      }
    }
    return undefined;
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
    this.gate.shut();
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
  // stream has produced output. Dropped while input is disabled.
  input(data: string): void {
    if (this.disposed || !this.inputEnabled) return;
    const bytes = new TextEncoder().encode(data);
    this.queue = this.queue.then(async () => {
      await this.gate.wait();
      if (this.disposed) return;
      try {
        await this.deps.write(bytesToBase64(bytes));
      } catch (e) {
        if (this.disposed) return;
        this.deps.report('session-terminal-input', 'input', e);
        if (isTransientFailure(e)) this.reconnect();
        else this.fail(e, '会话输入失败，请重新打开会话');
      }
    });
  }

  dispose(): void {
    this.disposed = true;
    ++this.attempt;
    this.closeStream();
    if (this.reconnectTimer !== null) this.clearTimer(this.reconnectTimer);
    this.reconnectTimer = null;
    this.gate.openUp();
  }
}

export function terminalStatusText(status: TerminalStatus, message: string, sessionRunning: boolean): string {
  if (status === 'live') return '运行中';
  if (status === 'connecting') return '正在连接';
  if (status === 'closed') return sessionRunning ? '终端已关闭' : 'Agent 已停止';
  return message.includes('其他窗口') ? '已在其他窗口打开' : '连接已断开';
}

// PageUp/PageDown without Alt, Control or Meta scroll the widget locally.
export function pageScroll(ev: Pick<KeyboardEvent, 'type' | 'key' | 'altKey' | 'ctrlKey' | 'metaKey'>): number {
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return 0;
  if (ev.key === 'PageUp') return -1;
  if (ev.key === 'PageDown') return 1;
  return 0;
}
