// The one way the interface calls the desktop program.
//
// In the desktop window the toolkit defines `window.__TAVRIN__` (invoke and
// Channel). Outside it, in a browser on the test-only loopback bridge (the
// page was opened with the bridge's token), this module defines an object of
// the same shape whose calls go over HTTP to the page's own origin with the
// token and whose channel messages arrive by long polling; it has no window
// of its own (`windowless`).
//
// A command resolves with its JSON answer or rejects with one error text.

// A handler may answer a promise: its message counts as taken in once that
// settles, and the channel holds back further messages while too many have
// not (a slow consumer paces its sender).
export type ChannelHandler<T> = (message: T) => unknown;

export interface ChannelLike<T = unknown> {
  onmessage: ChannelHandler<T> | null;
  close(): void;
  toJSON(): { __tavrinChannel: number };
}

interface NativeBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  Channel: new <T>(onmessage?: ChannelHandler<T>) => ChannelLike<T>;
  windowless?: boolean;
}

declare global {
  interface Window {
    __TAVRIN__?: NativeBridge;
  }
}

export const CHANNEL_KEY = '__tavrinChannel';
const TOKEN_KEY = 'tavrin-loopback-token';

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__TAVRIN__ !== undefined;
}

// Inside the desktop with a real window to move and size.
export function hasWindow(): boolean {
  return isDesktop() && window.__TAVRIN__?.windowless !== true;
}

// ---- loopback transport ----

function loopbackToken(): string {
  const fromHash = new URLSearchParams(window.location.hash.replace(/^#/, '')).get('token');
  if (fromHash) {
    sessionStorage.setItem(TOKEN_KEY, fromHash);
    history.replaceState(null, '', window.location.pathname + window.location.search);
    return fromHash;
  }
  return sessionStorage.getItem(TOKEN_KEY) ?? '';
}

// One id for this page load: the bridge binds channels to it.
const pageLoad = String(Math.floor(Math.random() * 2 ** 48) + 1);
const loopbackChannels = new Map<number, LoopbackChannel<unknown>>();
let nextChannel = 1;
let polling = false;
// Messages whose handler's promise has not settled, over all open channels:
// past this the poller asks for no more, and the bridge holds its senders.
const UNSETTLED_LIMIT = 256;
let unsettled = 0;
let wakePoller: (() => void) | null = null;

function settledSome(n: number): void {
  unsettled -= n;
  if (unsettled <= UNSETTLED_LIMIT && wakePoller) {
    const wake = wakePoller;
    wakePoller = null;
    wake();
  }
}

function deliver(channel: LoopbackChannel<unknown> | undefined, message: unknown): void {
  if (!channel?.onmessage) return;
  const answer = channel.onmessage(message) as PromiseLike<unknown> | undefined;
  if (!answer || typeof answer.then !== 'function') return;
  channel.unsettled++;
  unsettled++;
  const settled = () => {
    if (channel.closed) return;
    channel.unsettled--;
    settledSome(1);
  };
  answer.then(settled, settled);
}

// Long-polls the bridge for this page load's channel messages while any
// loopback channel is open.
async function pollChannels(): Promise<void> {
  if (polling) return;
  polling = true;
  let after = 0;
  try {
    while (loopbackChannels.size > 0) {
      if (unsettled > UNSETTLED_LIMIT) {
        await new Promise<void>((r) => {
          wakePoller = r;
        });
        continue;
      }
      let batch: { seq: number; channel: number; message: unknown }[] = [];
      try {
        const res = await fetch(`/channel?load=${pageLoad}&after=${after}`, {
          headers: { 'X-Tavrin-Token': loopbackToken() },
        });
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        batch = ((await res.json()) as { messages: typeof batch }).messages;
      } catch {
        await new Promise((r) => setTimeout(r, 500));
        continue;
      }
      for (const m of batch) {
        after = Math.max(after, m.seq);
        deliver(loopbackChannels.get(m.channel), m.message);
      }
    }
  } finally {
    polling = false;
  }
}

class LoopbackChannel<T> implements ChannelLike<T> {
  readonly id = nextChannel++;
  unsettled = 0;
  closed = false;
  constructor(public onmessage: ChannelHandler<T> | null = null) {
    loopbackChannels.set(this.id, this as LoopbackChannel<unknown>);
    void pollChannels();
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    loopbackChannels.delete(this.id);
    settledSome(this.unsettled);
    this.unsettled = 0;
    // The bridge forgets what it still holds for this channel.
    void fetch(`/channel?load=${pageLoad}&close=${this.id}`, {
      method: 'POST',
      headers: { 'X-Tavrin-Token': loopbackToken() },
    }).catch(() => {});
  }
  toJSON() {
    return { [CHANNEL_KEY]: this.id } as { __tavrinChannel: number };
  }
}

async function loopbackInvoke(cmd: string, args: unknown): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Tavrin-Token': loopbackToken(),
        'X-Tavrin-Load': pageLoad,
      },
      body: JSON.stringify(args ?? {}),
    });
  } catch (e) {
    throw String((e as Error)?.message ?? e);
  }
  const answer = (await res.json().catch(() => null)) as { ok: boolean; value?: unknown; error?: string } | null;
  if (!answer) throw `HTTP ${res.status}`;
  if (!answer.ok) throw answer.error ?? `HTTP ${res.status}`;
  return answer.value ?? null;
}

// A page opened with the loopback bridge's token runs as inside the desktop.
export function installLoopbackBridge(): void {
  if (typeof window === 'undefined' || window.__TAVRIN__ || !loopbackToken()) return;
  window.__TAVRIN__ = {
    invoke: (cmd, args) => loopbackInvoke(cmd, args),
    Channel: LoopbackChannel as NativeBridge['Channel'],
    windowless: true,
  };
}

// ---- what the interface uses ----

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const native = typeof window !== 'undefined' ? window.__TAVRIN__ : undefined;
  if (native) return native.invoke(cmd, args ?? {}) as Promise<T>;
  return loopbackInvoke(cmd, args) as Promise<T>;
}

export function createChannel<T>(onmessage?: ChannelHandler<T>): ChannelLike<T> {
  const native = typeof window !== 'undefined' ? window.__TAVRIN__ : undefined;
  if (native) return new native.Channel<T>(onmessage);
  return new LoopbackChannel<T>(onmessage ?? null);
}

// The toolkit's built-in window commands (desktop window only; see the
// toolkit's list: current_monitor, inner_size, set_size, listen, ...).
export function windowCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!isDesktop()) return Promise.reject('仅桌面客户端支持窗口操作');
  return invoke<T>(`toolkit:${name}`, args);
}
