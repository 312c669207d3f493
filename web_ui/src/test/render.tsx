// Vitest: mounting a component into the jsdom document, with React's act so
// that effects and state updates have run when a call returns.
import { act, type ReactNode } from 'react';
import { type Root, createRoot } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  container: HTMLElement;
  rerender(node: ReactNode): Promise<void>;
  unmount(): Promise<void>;
}

const mounted = new Set<Rendered>();

export async function render(node: ReactNode): Promise<Rendered> {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root: Root = createRoot(container);
  await act(async () => root.render(node));
  const r: Rendered = {
    container,
    rerender: async (next) => {
      await act(async () => root.render(next));
    },
    unmount: async () => {
      if (!mounted.delete(r)) return;
      await act(async () => root.unmount());
      container.remove();
    },
  };
  mounted.add(r);
  return r;
}

// Unmounts whatever a test left mounted (call from afterEach).
export async function unmountAll(): Promise<void> {
  for (const r of [...mounted]) await r.unmount();
}

// Lets pending work settle inside act: promise chains, and with fake timers
// the given time.
export async function flushAct(ms = 0, fakeTimers = false): Promise<void> {
  await act(async () => {
    if (fakeTimers) await (await import('vitest')).vi.advanceTimersByTimeAsync(ms);
    else for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

// A click, with what it sets off run inside act.
export async function click(el: HTMLElement): Promise<void> {
  await act(async () => {
    el.click();
  });
}
