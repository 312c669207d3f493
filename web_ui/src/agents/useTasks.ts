// React access to the task registry and to the background-task drawer.
import { useSyncExternalStore } from 'react';
import { type TaskRecord, taskRegistry } from './tasks';

let cached: TaskRecord[] = [];
let drawerOpen = false;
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

export function setTaskDrawerOpen(open: boolean): void {
  if (drawerOpen === open) return;
  drawerOpen = open;
  for (const l of [...drawerListeners]) l();
}

export const openTaskDrawer = () => setTaskDrawerOpen(true);

export function useTaskDrawerOpen(): boolean {
  return useSyncExternalStore(
    (l) => {
      drawerListeners.add(l);
      return () => drawerListeners.delete(l);
    },
    () => drawerOpen,
  );
}
