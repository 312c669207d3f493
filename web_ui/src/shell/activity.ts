// The activity rule every periodic refresh of the interface runs under: the
// document is visible, the window focused, and the last input is less than
// two minutes old. Listeners are attached while anyone subscribes.
import { now } from '../data/clock';

export const IDLE_AFTER_MS = 120000;
export const RESUME_MIN_GAP_MS = 30000;

const INPUT_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'focus'] as const;

let lastInput = 0;
let focused = true;
let subscribers = 0;
const resumeCallbacks = new Set<() => void>();

function documentHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden';
}

export function isActive(at: number = now()): boolean {
  return !documentHidden() && focused && at - lastInput < IDLE_AFTER_MS;
}

// Input: when it moves the interface from inactive to active, every resume
// callback runs.
function onInput(): void {
  const wasActive = isActive();
  lastInput = now();
  focused = true;
  if (!wasActive && isActive()) for (const cb of [...resumeCallbacks]) cb();
}

function onPointerOrKey(): void {
  const wasActive = isActive();
  lastInput = now();
  if (!wasActive && isActive()) for (const cb of [...resumeCallbacks]) cb();
}

function onBlur(): void {
  focused = false;
}

function onVisibility(): void {
  if (documentHidden()) focused = false;
  else onInput();
}

function attach(): void {
  lastInput = now();
  try {
    focused = document.hasFocus();
  } catch {
    focused = true;
  }
  for (const name of INPUT_EVENTS) {
    window.addEventListener(name, name === 'focus' ? onInput : onPointerOrKey, { passive: true });
  }
  window.addEventListener('blur', onBlur);
  document.addEventListener('visibilitychange', onVisibility);
}

function detach(): void {
  for (const name of INPUT_EVENTS) window.removeEventListener(name, name === 'focus' ? onInput : onPointerOrKey);
  window.removeEventListener('blur', onBlur);
  document.removeEventListener('visibilitychange', onVisibility);
}

// Subscribes a resume callback; answers the unsubscribe function.
export function subscribeActivity(onResume: () => void): () => void {
  if (subscribers++ === 0) attach();
  resumeCallbacks.add(onResume);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    resumeCallbacks.delete(onResume);
    if (--subscribers === 0) detach();
  };
}

export interface PeriodicRunner {
  stop(): void;
}

// Runs `job` once at creation, every `periodMs` and on every resume, each
// time only when not stopped, not already running and the interface is
// active; a resume runs it only when the last run began at least 30 s ago.
// A timer tick needs no such gap: the interval is the period, and a browser
// fires it a few milliseconds early by the clock often enough that a check
// would skip about one tick in four. A run refused for inactivity is not
// queued.
export function periodicRunner(job: () => Promise<unknown> | unknown, periodMs: number): PeriodicRunner {
  let stopped = false;
  let running = false;
  let lastStart = -Infinity;
  const trigger = (minGap: number) => {
    if (stopped || running || !isActive()) return;
    const at = now();
    if (at - lastStart < minGap) return;
    lastStart = at;
    running = true;
    void (async () => {
      try {
        await job();
      } catch {
        // the job records its own failures
      } finally {
        running = false;
      }
    })();
  };
  const unsubscribe = subscribeActivity(() => trigger(RESUME_MIN_GAP_MS));
  const timer = setInterval(() => trigger(0), periodMs);
  trigger(0);
  return {
    stop() {
      stopped = true;
      clearInterval(timer);
      unsubscribe();
    },
  };
}
