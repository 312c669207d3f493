import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetAll } from '../test/fakes';
import { flushAct, render, unmountAll } from '../test/render';
import { RemotePage } from './RemotePages';

afterEach(async () => {
  await unmountAll();
  resetAll();
});

async function shown(reachable: boolean) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => {
      if (!reachable) throw new TypeError('Failed to fetch');
      return new Response(null, { status: 200 });
    }),
  );
  const { container } = await render(<RemotePage title="资料库" url="https://docs.example.test/page" />);
  // The browser fires the frame's load event also for its own error page.
  container.querySelector('iframe')!.dispatchEvent(new Event('load'));
  await flushAct();
  return container;
}

describe('remote page', () => {
  it('a host that refuses the connection shows the page\'s own failure state, not the frame', async () => {
    const root = await shown(false);
    expect(root.textContent).toContain('资料库暂时无法打开，请检查网络后重试');
    expect(root.querySelector('.remote-page__overlay button')?.textContent).toBe('重新加载');
  });

  it('a host that answers shows its page', async () => {
    const root = await shown(true);
    expect(root.querySelector('.remote-page__overlay')).toBeNull();
  });
});
