import { afterEach, describe, expect, it } from 'vitest';
import { GEOMETRY_KEY, type Geometry, type WindowController, clampGeometry, portraitPosition, portraitSize, switchLayout } from './layout';

afterEach(() => {
  localStorage.clear();
  document.documentElement.dataset.layout = 'desktop';
});

// A window in memory: physical pixels, scale 1, no frame.
function fakeWindow(start: Geometry, opts: { failSetSize?: boolean; area?: { width: number; height: number } } = {}) {
  const area = opts.area ?? { width: 1440, height: 900 };
  const g = { ...start };
  const log: string[] = [];
  const w: WindowController = {
    monitor: async () => ({ workArea: { x: 0, y: 0, ...area }, scaleFactor: 1 }),
    innerSize: async () => ({ width: g.width, height: g.height }),
    outerSize: async () => ({ width: g.width, height: g.height }),
    outerPosition: async () => ({ x: g.x, y: g.y }),
    isMaximized: async () => g.maximized,
    isMinimized: async () => false,
    maximize: async () => void (g.maximized = true),
    unmaximize: async () => void (g.maximized = false),
    center: async () => {},
    setMinSize: async (s) => void log.push(`min ${s.width}x${s.height}`),
    setMaxSize: async () => {},
    setSize: async (s) => {
      if (opts.failSetSize) throw '窗口操作失败';
      g.width = s.width;
      g.height = s.height;
      log.push(`size ${s.width}x${s.height}`);
    },
    setPosition: async (x, y) => {
      g.x = x;
      g.y = y;
    },
    listen: async () => {},
  };
  return { w, g, log };
}

describe('layout geometry', () => {
  it('shapes a portrait window for the work area', () => {
    expect(portraitSize(1440, 900)).toEqual({ width: 557, height: 835 });
    expect(portraitSize(3840, 2160)).toEqual({ width: 640, height: 960 });
    expect(portraitSize(300, 400)).toEqual({ width: 224, height: 336 });
    expect(portraitSize(0, 0)).toEqual({ width: 0, height: 0 });
    expect(portraitPosition({ x: 0, y: 0, width: 1440, height: 900 }, 1, { width: 557, height: 835 })).toEqual({ x: 442, y: 13 });
  });

  it('clamps a geometry to an area with the frame', () => {
    const area = { x: 0, y: 25, width: 1440, height: 875 };
    const cases: [Geometry, Partial<Geometry>][] = [
      [{ width: 1360, height: 860, x: 80, y: 80, maximized: false }, { width: 1360, height: 845, x: 70, y: 25 }],
      [{ width: 800, height: 600, x: -50, y: 0, maximized: false }, { width: 800, height: 600, x: 0, y: 25 }],
      [{ width: 5000, height: 5000, x: 10, y: 10, maximized: false }, { width: 1430, height: 845, x: 0, y: 25 }],
    ];
    for (const [g, want] of cases) expect(clampGeometry(g, area, { width: 10, height: 30 })).toMatchObject(want);
  });
});

describe('layout switching', () => {
  it('restoring portrait at boot without a stored geometry captures the window first', async () => {
    const { w, g } = fakeWindow({ width: 1200, height: 800, x: 40, y: 30, maximized: true });
    expect(await switchLayout('portrait', w, true)).toBe(true);
    expect(JSON.parse(localStorage.getItem(GEOMETRY_KEY) ?? '')).toEqual({ width: 1200, height: 800, x: 40, y: 30, maximized: true });
    expect(g).toMatchObject({ width: 557, height: 835, maximized: false });
    expect(document.documentElement.dataset.layout).toBe('portrait');
    expect(localStorage.getItem('tavrin.displayLayout')).toBe('portrait');
  });

  it('leaving portrait without a stored geometry restores 1360 x 860 at (80, 80)', async () => {
    document.documentElement.dataset.layout = 'portrait';
    const { w, g } = fakeWindow({ width: 557, height: 835, x: 400, y: 10, maximized: false }, { area: { width: 1920, height: 1080 } });
    await switchLayout('desktop', w);
    expect(g).toEqual({ width: 1360, height: 860, x: 80, y: 80, maximized: false });
    // On a smaller work area the same geometry is kept inside it.
    document.documentElement.dataset.layout = 'portrait';
    const small = fakeWindow({ width: 557, height: 835, x: 400, y: 10, maximized: false });
    await switchLayout('desktop', small.w);
    expect(small.g).toEqual({ width: 1360, height: 860, x: 80, y: 40, maximized: false });
    expect(document.documentElement.dataset.layout).toBe('desktop');
  });

  it('refuses the current layout, and keeps layout and window when shaping fails', async () => {
    const { w } = fakeWindow({ width: 1000, height: 700, x: 5, y: 5, maximized: false });
    expect(await switchLayout('desktop', w)).toBe(false);
    const failing = fakeWindow({ width: 1000, height: 700, x: 5, y: 5, maximized: false }, { failSetSize: true });
    await expect(switchLayout('portrait', failing.w)).rejects.toBe('窗口操作失败');
    expect(document.documentElement.dataset.layout).toBe('desktop');
    expect(failing.g).toMatchObject({ width: 1000, height: 700, x: 5, y: 5 });
  });

  it('without a window only the page layout changes', async () => {
    expect(await switchLayout('portrait', null)).toBe(true);
    expect(document.documentElement.dataset.layout).toBe('portrait');
    expect(localStorage.getItem(GEOMETRY_KEY)).toBeNull();
  });
});
