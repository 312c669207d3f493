import { afterEach, describe, expect, it } from 'vitest';
import { installDesktop, resetAll } from '../test/fakes';
import { checkedWebLink, forceRestartTaskDaemon, routingCommand, sessionList, sessionWrite, timeMillis } from './desktopCommands';

afterEach(() => resetAll());

describe('desktop command wrappers', () => {
  it('ranks sessions by the later of start and stop, newest first, ties by id', async () => {
    installDesktop({
      session_list: () => [
        { sessionId: 'b', startedAt: '1000' },
        { sessionId: 'old-but-stopped-late', startedAt: '500', stoppedAt: '2026-01-01T00:00:00Z' },
        { sessionId: 'a', startedAt: '1000' },
        { sessionId: 'junk', startedAt: 'yesterday' },
      ],
    });
    expect((await sessionList()).map((s) => s.sessionId)).toEqual(['old-but-stopped-late', 'a', 'b', 'junk']);
    expect(timeMillis('not a time')).toBe(0);
    expect(timeMillis(null)).toBe(0);
  });

  it('sends 100,000 bytes of input as one base64 text', async () => {
    const d = installDesktop({ session_write: () => null });
    const text = 'é'.repeat(50_000);
    await sessionWrite('s1', text);
    const [call] = d.callsOf('session_write');
    expect(call.sessionId).toBe('s1');
    const bytes = Uint8Array.from(atob(call.data as string), (c) => c.charCodeAt(0));
    expect(bytes.length).toBe(100_000);
    expect(new TextDecoder().decode(bytes)).toBe(text);
  });

  it('checks links before handing them to the system', () => {
    for (const ok of ['https://a.test/x?y=1', 'http://127.0.0.1:8080/']) expect(() => checkedWebLink(ok), ok).not.toThrow();
    for (const bad of ['ftp://a.test/', 'https://u:p@a.test/', 'javascript:alert(1)', 'file:///etc/passwd']) {
      expect(() => checkedWebLink(bad), bad).toThrow('只能打开有效的 HTTP 或 HTTPS 网页链接');
    }
    expect(() => checkedWebLink('not a url')).toThrow(TypeError);
  });

  it('refuses desktop-only work outside the desktop', async () => {
    await expect(routingCommand('routing_snapshot')).rejects.toBe('本地路由配置需要 Tavrin Desktop');
    await expect(forceRestartTaskDaemon()).rejects.toBe('本机服务重启仅在 Tavrin Desktop 中可用');
  });
});
