import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHANNEL_KEY, createChannel, invoke, isDesktop, windowCommand } from './bridge';

afterEach(() => {
  delete window.__TAVRIN__;
  vi.unstubAllGlobals();
});

describe('bridge', () => {
  it('uses the toolkit global inside the desktop window', async () => {
    const calls: unknown[] = [];
    window.__TAVRIN__ = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return { supported: false, enabled: false };
      },
      Channel: class {
        onmessage = null;
        close() {}
        toJSON() {
          return { __tavrinChannel: 7 };
        }
      } as never,
    };
    expect(isDesktop()).toBe(true);
    await expect(invoke('auto_start_settings')).resolves.toEqual({ supported: false, enabled: false });
    expect(calls).toEqual([['auto_start_settings', {}]]);
    await windowCommand('inner_size');
    expect(calls[1]).toEqual(['toolkit:inner_size', {}]);
    expect(JSON.stringify({ onEvent: createChannel() })).toBe('{"onEvent":{"__tavrinChannel":7}}');
  });

  it('refuses window commands outside the desktop window', async () => {
    await expect(windowCommand('inner_size')).rejects.toBe('仅桌面客户端支持窗口操作');
  });

  it('posts to the loopback bridge with its token and rejects with the error text', async () => {
    window.location.hash = '#token=secret-1';
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: false, error: '当前系统不支持此项设置' })));
    vi.stubGlobal('fetch', fetchMock);
    await expect(invoke('set_auto_start_enabled', { enabled: true })).rejects.toBe('当前系统不支持此项设置');
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/set_auto_start_enabled');
    expect((init.headers as Record<string, string>)['X-Tavrin-Token']).toBe('secret-1');
    expect(init.body).toBe('{"enabled":true}');
    // The token leaves the address bar but stays for later calls.
    expect(window.location.hash).toBe('');
  });

  it('delivers polled loopback channel messages in order to their channel', async () => {
    const batches = [
      { messages: [{ seq: 1, channel: 1, message: 'a' }, { seq: 2, channel: 1, message: 'b' }] },
      { messages: [{ seq: 3, channel: 1, message: 'c' }] },
    ];
    const urls: string[] = [];
    const seen: unknown[] = [];
    let ch: ReturnType<typeof createChannel> | null = null;
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        urls.push(url);
        const next = batches.shift();
        if (!next) {
          ch?.close();
          return new Response('{"messages":[]}');
        }
        return new Response(JSON.stringify(next));
      }),
    );
    ch = createChannel((m) => seen.push(m));
    expect(JSON.parse(JSON.stringify({ onEvent: ch })).onEvent[CHANNEL_KEY]).toBe(1);
    await vi.waitFor(() => expect(seen).toEqual(['a', 'b', 'c']));
    expect(urls[1]).toMatch(/after=2$/);
  });
});
