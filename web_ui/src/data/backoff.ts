// Trying something again by itself until it works: after a first wait, then
// after twice as long each time it fails, never longer than the longest
// wait. `now()` tries at once (the window came back into focus, the network
// is up) and starts the waits over from the first.
import { now as clock } from './clock';

export interface Backoff {
  // Tries at once, unless a try is running.
  now(): void;
  stop(): void;
  // When the next try is due (clock milliseconds), or null while one runs
  // or after the last.
  nextAt(): number | null;
}

export interface BackoffOptions {
  firstMs: number;
  maxMs: number;
  // Told whenever the next try's time changes.
  onChange?(): void;
}

// `attempt` answers whether it worked; a throw counts as a failure.
export function retryWithBackoff(attempt: () => Promise<boolean>, { firstMs, maxMs, onChange }: BackoffOptions): Backoff {
  let wait = firstMs;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let due: number | null = null;
  let running = false;
  let stopped = false;

  const schedule = () => {
    if (stopped) return;
    due = clock() + wait;
    timer = setTimeout(run, wait);
    wait = Math.min(wait * 2, maxMs);
    onChange?.();
  };
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    due = null;
  };
  const run = () => {
    if (stopped || running) return;
    clear();
    running = true;
    onChange?.();
    void (async () => {
      let done = false;
      try {
        done = await attempt();
      } catch {
        done = false;
      }
      running = false;
      if (done) stopped = true;
      else schedule();
      if (done) onChange?.();
    })();
  };

  schedule();
  return {
    now() {
      if (stopped || running) return;
      wait = firstMs;
      run();
    },
    stop() {
      stopped = true;
      clear();
    },
    nextAt: () => due,
  };
}
