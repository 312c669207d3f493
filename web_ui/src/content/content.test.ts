import { afterEach, describe, expect, test } from 'vitest';
import { PLATFORM, installPlatform, resetAll } from '../test/fakes';
import { frameAddress, learningAccountKey, learningTicket, readPageMessage } from './learningBridge';
import { loadNavigation, navigationCacheKey, navigationIcon, readItem, shownItems } from './navigation';
import { BookOpen, Info } from 'lucide-react';

afterEach(resetAll);

const item = (over: Record<string, unknown> = {}) => ({ id: 'docs', label: '文档', iconKey: 'book', sortOrder: 1, url: 'https://docs.maldrix.com/a', ...over });

describe('navigation', () => {
  test('items: https only, relative addresses resolved against the platform', () => {
    expect(readItem(item({ url: '/learn?x=1' }), PLATFORM)?.url).toBe('https://api.maldrix.com/learn?x=1');
    expect(readItem(item({ url: 'http://docs.maldrix.com' }), PLATFORM)).toBeNull();
    expect(readItem(item({ url: 'https://u:p@docs.maldrix.com' }), PLATFORM)).toBeNull();
    expect(readItem(item({ sortOrder: undefined }), PLATFORM)).toBeNull();
    expect(readItem(item({ label: 3 }), PLATFORM)).toBeNull();
  });

  test('one invalid item refuses the answer and a young cache stays in use', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/content/navigation', () => ({ body: { items: [item()] } }));
    expect((await loadNavigation(PLATFORM)).map((i) => i.id)).toEqual(['docs']);
    p.on('GET', '/v1/content/navigation', () => ({ body: { items: [item({ id: 'x' }), item({ url: 'http://x.test' })] } }));
    expect((await loadNavigation(PLATFORM)).map((i) => i.id)).toEqual(['docs']);
    localStorage.setItem(navigationCacheKey(PLATFORM), JSON.stringify({ fetchedAt: Date.now() - 25 * 3600_000, items: [item()] }));
    await expect(loadNavigation(PLATFORM)).rejects.toThrow('内容导航包含无效菜单，保留已有缓存');
    p.on('GET', '/v1/content/navigation', () => ({ body: { items: {} } }));
    await expect(loadNavigation(PLATFORM)).rejects.toThrow('内容导航响应格式无效');
    p.on('GET', '/v1/content/navigation', () => ({ status: 503, body: {} }));
    await expect(loadNavigation(PLATFORM)).rejects.toThrow('内容导航暂时不可用');
  });

  test('entries named like local pages are not shown; icons by key', () => {
    const list = ['overview', 'agents', 'account', 'learning', 'docs'].map((id) => readItem(item({ id }), PLATFORM)!);
    expect(shownItems(list).map((i) => i.id)).toEqual(['learning', 'docs']);
    expect(navigationIcon('Book-Open')).toBe(BookOpen);
    expect(navigationIcon('unknown')).toBe(Info);
  });
});

describe('learning bridge', () => {
  const m = (over: Record<string, unknown>) => ({ source: 'tavrin-learning', ...over });
  test.each([
    [m({ type: 'hello', protocol: 1 }), { type: 'hello', protocol: 1 }],
    [m({ type: 'hello' }), null],
    [m({ type: 'getTicket', requestId: 'a'.repeat(64) }), { type: 'getTicket', requestId: 'a'.repeat(64) }],
    [m({ type: 'getTicket', requestId: 'a'.repeat(65) }), null],
    [m({ type: 'getTicket', requestId: 'a/b' }), null],
    [m({ type: 'getTicket', requestId: '' }), null],
    [m({ type: 'requestLogin' }), { type: 'requestLogin' }],
    [m({ type: 'openExternal', url: 'HTTPS://x.test/' }), { type: 'openExternal', url: 'HTTPS://x.test/' }],
    [m({ type: 'openExternal', url: 'http://x.test/' }), null],
    [m({ type: 'openExternal', url: `https://x.test/${'a'.repeat(2040)}` }), null],
    [{ source: 'other', type: 'hello', protocol: 1 }, null],
    [m({ type: 'ready' }), null],
    ['hello', null],
  ])('message %j', (data, out) => expect(readPageMessage(data)).toEqual(out));

  const session = { accountId: 'a1', email: 'e@x.test', accessToken: 'abcdefghijk', expiresAt: Date.now() + 60000 };

  test('tickets never fail towards the page', async () => {
    const p = installPlatform();
    expect(await learningTicket(PLATFORM, null)).toEqual({ error: 'signed_out' });
    expect(await learningTicket('', session)).toEqual({ error: 'unavailable' });
    p.on('POST', '/v1/learning/tickets', () => ({ body: { ticket: 't-1' } }));
    expect(await learningTicket(PLATFORM, session)).toEqual({ ticket: 't-1' });
    expect(p.to('POST', '/v1/learning/tickets')[0].headers.authorization).toBe('Bearer abcdefghijk');
    p.on('POST', '/v1/learning/tickets', () => ({ status: 401, body: {} }));
    expect(await learningTicket(PLATFORM, session)).toEqual({ error: 'signed_out' });
    p.on('POST', '/v1/learning/tickets', () => ({ status: 403, body: { error: { code: 'email_required', message: 'bind' } } }));
    expect(await learningTicket(PLATFORM, session)).toEqual({ error: 'email_required' });
    p.on('POST', '/v1/learning/tickets', () => ({ body: { ticket: 5 } }));
    expect(await learningTicket(PLATFORM, session)).toEqual({ error: 'unavailable' });
    p.on('POST', '/v1/learning/tickets', () => 'network-failure');
    expect(await learningTicket(PLATFORM, session)).toEqual({ error: 'unavailable' });
  });

  test('account key and frame address', () => {
    expect(learningAccountKey(session, 2)).toBe('a1:abcdefgh:2');
    expect(learningAccountKey(null, 2)).toBe('::');
    expect(frameAddress('https://learn.test/p?embed=0&a=1', { theme: 'dark' })).toBe('https://learn.test/p?embed=1&a=1&theme=dark');
    expect(frameAddress('http://learn.test/')).toBeNull();
  });
});
