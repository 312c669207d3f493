// React access to the task registry and to the background-task drawer.
import { useSyncExternalStore } from 'react';
import { type TaskRecord, taskRegistry } from './tasks';

let cached: TaskRecord[] = [];
let unseenCache: { key: string; list: TaskRecord[] } = { key: '', list: [] };
let drawerOpen = false;
// The task the drawer opens with expanded (a failure the user asked to see).
let drawerTask: string | null = null;
const drawerListeners = new Set<() => void>();

function subscribeTasks(l: () => void): () => void {
  return taskRegistry.subscribe((list) => {
    cached = list;
    l();
  });
}

export function useTasks(): TaskRecord[] {
  return useSyncExternalStore(subscribeTasks, () => {
    const list = taskRegistry.list();
    if (list.length !== cached.length || list.some((t, i) => t !== cached[i])) cached = list;
    return cached;
  });
}

// The failed tasks the user has not opened yet, newest first.
export function useUnseenFailures(): TaskRecord[] {
  return useSyncExternalStore(
    (l) => taskRegistry.subscribe(() => l()),
    () => {
      const list = taskRegistry.unseen();
      const key = list.map((t) => `${t.taskId}\t${t.status}\t${t.message ?? ''}`).join('\n');
      if (key !== unseenCache.key) unseenCache = { key, list };
      return unseenCache.list;
    },
  );
}

export function setTaskDrawerOpen(open: boolean, expand: string | null = null): void {
  if (drawerOpen === open && drawerTask === expand) return;
  drawerOpen = open;
  drawerTask = open ? expand : null;
  for (const l of [...drawerListeners]) l();
}

// Opens the drawer, with `taskId`'s log expanded when given.
export const openTaskDrawer = (taskId?: string) => setTaskDrawerOpen(true, taskId ?? null);

export function taskDrawerExpanded(): string | null {
  return drawerTask;
}

export function useTaskDrawerOpen(): boolean {
  return useSyncExternalStore(
    (l) => {
      drawerListeners.add(l);
      return () => drawerListeners.delete(l);
    },
    () => drawerOpen,
  );
}
