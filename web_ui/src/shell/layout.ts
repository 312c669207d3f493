// The two display layouts ("desktop" and "portrait", a narrow tall window
// for showing the interface on a phone-shaped screen), the window geometry
// kept across them, and the fitting of the window to its monitor. Window
// operations go through a controller; without one (outside a real window)
// only the page's layout changes.
import { createChannel, hasWindow, windowCommand } from '../bridge';
import { storageGetJson, storageSet, storageSetJson } from '../data/storage';
import { LAYOUT_KEY } from './display';

export type Layout = 'desktop' | 'portrait';
export const GEOMETRY_KEY = 'tavrin.desktopWindowGeometry';
export const LAYOUT_EVENT = 'tavrin-display-layout';

export interface Geometry {
  width: number;
  height: number;
  x: number;
  y: number;
  maximized: boolean;
}
export interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}

export const DEFAULT_DESKTOP_GEOMETRY: Geometry = { width: 1360, height: 860, x: 80, y: 80, maximized: false };

// ---- pure geometry ----

// The portrait window for a work area of W x H logical pixels.
export function portraitSize(areaWidth: number, areaHeight: number): Size {
  const width = Math.floor(Math.min(640, Math.max(1, areaWidth - 32), (Math.max(1, areaHeight - 64) * 2) / 3));
  return { width, height: Math.floor((width * 3) / 2) };
}

// Where a portrait window of a logical size goes in a physical work area.
export function portraitPosition(area: Area, scale: number, size: Size): { x: number; y: number } {
  return {
    x: Math.round(area.x + (area.width - size.width * scale) / 2),
    y: Math.round(area.y + (area.height - (size.height + 40) * scale) / 2),
  };
}

// A geometry kept inside an area, given the window frame's extra size.
export function clampGeometry<T extends { width: number; height: number; x: number; y: number }>(
  g: T,
  area: Area,
  frame: Size,
): T {
  const width = Math.min(g.width, Math.max(1, area.width - frame.width));
  const height = Math.min(g.height, Math.max(1, area.height - frame.height));
  return {
    ...g,
    width,
    height,
    x: Math.max(area.x, Math.min(g.x, area.x + area.width - width - frame.width)),
    y: Math.max(area.y, Math.min(g.y, area.y + area.height - height - frame.height)),
  };
}

export function validGeometry(v: unknown): Geometry | null {
  if (typeof v !== 'object' || v === null) return null;
  const g = v as Record<string, unknown>;
  const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);
  if (!finite(g.width) || !finite(g.height) || !finite(g.x) || !finite(g.y)) return null;
  if (g.width <= 0 || g.height <= 0) return null;
  return { width: g.width, height: g.height, x: g.x, y: g.y, maximized: g.maximized === true };
}

// ---- the window ----

export interface Monitor {
  workArea: Area; // physical pixels
  scaleFactor: number;
}

// The window operations the layouts need (sizes in physical pixels unless
// the name says logical).
export interface WindowController {
  monitor(): Promise<Monitor | null>;
  innerSize(): Promise<Size>;
  outerSize(): Promise<Size>;
  outerPosition(): Promise<{ x: number; y: number }>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  center(): Promise<void>;
  setMinSize(size: Size, logical: boolean): Promise<void>;
  setMaxSize(size: Size): Promise<void>;
  setSize(size: Size, logical: boolean): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  listen(event: 'moved' | 'resized' | 'scale-changed', handler: () => void): Promise<void>;
}

const kind = (logical: boolean) => (logical ? 'Logical' : 'Physical');

export function toolkitWindow(): WindowController | null {
  if (!hasWindow()) return null;
  return {
    async monitor() {
      const m = await windowCommand<{ workArea: { position: { x: number; y: number }; size: Size }; scaleFactor: number } | null>(
        'current_monitor',
      );
      if (!m) return null;
      return {
        workArea: { x: m.workArea.position.x, y: m.workArea.position.y, ...m.workArea.size },
        scaleFactor: m.scaleFactor || 1,
      };
    },
    innerSize: () => windowCommand<Size>('inner_size'),
    outerSize: () => windowCommand<Size>('outer_size'),
    outerPosition: () => windowCommand<{ x: number; y: number }>('outer_position'),
    isMaximized: () => windowCommand<boolean>('is_maximized'),
    isMinimized: () => windowCommand<boolean>('is_minimized'),
    maximize: () => windowCommand<void>('maximize'),
    unmaximize: () => windowCommand<void>('unmaximize'),
    center: () => windowCommand<void>('center'),
    setMinSize: (size, logical) => windowCommand<void>('set_min_size', { size: { type: kind(logical), ...size } }),
    setMaxSize: (size) => windowCommand<void>('set_max_size', { size: { type: 'Physical', ...size } }),
    setSize: (size, logical) => windowCommand<void>('set_size', { size: { type: kind(logical), ...size } }),
    setPosition: (x, y) => windowCommand<void>('set_position', { position: { type: 'Physical', x, y } }),
    async listen(event, handler) {
      await windowCommand('listen', { event, handler: createChannel(() => handler()) });
    },
  };
}

function screenArea(scale: number): Area {
  const s = typeof window !== 'undefined' ? window.screen : undefined;
  return { x: 0, y: 0, width: (s?.availWidth ?? 1360) * scale, height: (s?.availHeight ?? 860) * scale };
}

export async function captureGeometry(w: WindowController): Promise<Geometry> {
  const maximized = await w.isMaximized();
  if (maximized) await w.unmaximize();
  const size = await w.innerSize();
  const pos = await w.outerPosition();
  return { width: size.width, height: size.height, x: pos.x, y: pos.y, maximized };
}

export async function shapePortrait(w: WindowController): Promise<void> {
  const m = await w.monitor();
  const scale = m?.scaleFactor ?? 1;
  const logicalArea = m
    ? { width: m.workArea.width / scale, height: m.workArea.height / scale }
    : { width: window.screen?.availWidth ?? 1360, height: window.screen?.availHeight ?? 860 };
  const size = portraitSize(logicalArea.width, logicalArea.height);
  await w.unmaximize();
  await w.setMinSize({ width: Math.min(320, size.width), height: Math.min(480, size.height) }, true);
  await w.setSize(size, true);
  if (m) {
    const at = portraitPosition(m.workArea, scale, size);
    await w.setPosition(at.x, at.y);
  } else {
    await w.center();
  }
}

async function frameOf(w: WindowController): Promise<Size> {
  const inner = await w.innerSize();
  const outer = await w.outerSize();
  return { width: Math.max(0, outer.width - inner.width), height: Math.max(0, outer.height - inner.height) };
}

export async function restoreGeometry(w: WindowController, g: Geometry): Promise<void> {
  await w.unmaximize();
  const m = await w.monitor();
  const scale = m?.scaleFactor ?? (typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1);
  const area = m ? m.workArea : screenArea(scale);
  const clamped = clampGeometry(g, area, await frameOf(w));
  await w.setMinSize({ width: Math.min(800 * scale, clamped.width), height: Math.min(520 * scale, clamped.height) }, false);
  await w.setSize({ width: clamped.width, height: clamped.height }, false);
  await w.setPosition(clamped.x, clamped.y);
  if (g.maximized) await w.maximize();
}

// ---- switching ----

let switching = false;

export function currentLayout(): Layout {
  return document.documentElement.dataset.layout === 'portrait' ? 'portrait' : 'desktop';
}

export function layoutSwitching(): boolean {
  return switching;
}

function setLayoutAttribute(layout: Layout): void {
  document.documentElement.dataset.layout = layout;
  window.dispatchEvent(new Event(LAYOUT_EVENT));
}

// Switches to `target`; answers false when refused (a switch runs, or the
// layout is already the target and this is not the restore at boot).
export async function switchLayout(target: Layout, w: WindowController | null, restoring = false): Promise<boolean> {
  if (switching) return false;
  const before = currentLayout();
  if (target === before && !restoring) return false;
  switching = true;
  let captured: Geometry | null = null;
  try {
    if (w) {
      if (target === 'portrait') {
        const stored = restoring ? validGeometry(storageGetJson(GEOMETRY_KEY)) : null;
        const saved = stored ?? (captured = await captureGeometry(w));
        storageSetJson(GEOMETRY_KEY, saved);
        await shapePortrait(w);
      } else {
        await restoreGeometry(w, validGeometry(storageGetJson(GEOMETRY_KEY)) ?? DEFAULT_DESKTOP_GEOMETRY);
      }
    }
    document.documentElement.dataset.layout = target;
    storageSet(LAYOUT_KEY, target);
    window.dispatchEvent(new Event(LAYOUT_EVENT));
    return true;
  } catch (e) {
    if (w && target === 'portrait' && captured) {
      try {
        await restoreGeometry(w, captured);
      } catch {
        // ignored: the failure below is what the caller sees
      }
    }
    setLayoutAttribute(before);
    throw e;
  } finally {
    switching = false;
  }
}

// ---- fitting the window to its monitor ----

export function startWindowFitting(w: WindowController | null): () => void {
  if (!w) return () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  let running = false;
  let again = false;
  let stopped = false;
  let last: { area: Area; scale: number } | null = null;

  const run = async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        if (stopped || switching || (await w.isMinimized())) continue;
        const m = await w.monitor();
        if (!m) continue;
        const frame = await frameOf(w);
        const usable = {
          width: Math.max(1, m.workArea.width - frame.width),
          height: Math.max(1, m.workArea.height - frame.height),
        };
        const changed =
          !last || last.scale !== m.scaleFactor || last.area.width !== usable.width || last.area.height !== usable.height;
        if (changed) {
          last = { area: { ...m.workArea, ...usable }, scale: m.scaleFactor };
          const min = currentLayout() === 'portrait' ? { width: 320, height: 480 } : { width: 800, height: 520 };
          await w.setMinSize(
            {
              width: Math.min(min.width * m.scaleFactor, usable.width),
              height: Math.min(min.height * m.scaleFactor, usable.height),
            },
            false,
          );
          await w.setMaxSize(usable);
        }
        if (await w.isMaximized()) continue;
        const size = await w.innerSize();
        const pos = await w.outerPosition();
        const now = { ...size, ...pos };
        const fit = clampGeometry(now, m.workArea, frame);
        if (fit.width !== now.width || fit.height !== now.height) await w.setSize({ width: fit.width, height: fit.height }, false);
        if (fit.x !== now.x || fit.y !== now.y) await w.setPosition(fit.x, fit.y);
      } while (again && !stopped);
    } catch {
      // fitting is best effort
    } finally {
      running = false;
    }
  };
  const schedule = () => {
    if (stopped) return;
    clearTimeout(timer);
    timer = setTimeout(() => void run(), 150);
  };
  for (const ev of ['moved', 'resized', 'scale-changed'] as const) void w.listen(ev, schedule).catch(() => {});
  schedule();
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
  };
  window.addEventListener('pagehide', stop, { once: true });
  return stop;
}
