import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isActive, periodicRunner } from './activity';

let hidden = false;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  hidden = false;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (hidden ? 'hidden' : 'visible'));
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function setHidden(h: boolean) {
  hidden = h;
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('activity rule and periodic runner', () => {
  it('runs at creation and every period while active', async () => {
    const job = vi.fn();
    const r = periodicRunner(job, 10_000);
    expect(job).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(job).toHaveBeenCalledTimes(2);
    r.stop();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(job).toHaveBeenCalledTimes(2);
  });

  it('runs nothing while hidden; becoming visible runs jobs last run 30 s or more ago', async () => {
    const job = vi.fn();
    const r = periodicRunner(job, 60_000);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(job).toHaveBeenCalledTimes(1);
    setHidden(false);
    expect(job).toHaveBeenCalledTimes(2);
    r.stop();
  });

  it('a resume within 30 s of the last run does not run it again', async () => {
    const job = vi.fn();
    const r = periodicRunner(job, 60_000);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(20_000);
    setHidden(false);
    expect(job).toHaveBeenCalledTimes(1);
    r.stop();
  });

  it('stops refreshing after two minutes without input, until the next input', async () => {
    const job = vi.fn();
    const r = periodicRunner(job, 30_000);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(isActive()).toBe(false);
    const runs = job.mock.calls.length;
    await vi.advanceTimersByTimeAsync(90_000);
    expect(job).toHaveBeenCalledTimes(runs);
    window.dispatchEvent(new Event('pointerdown'));
    expect(job).toHaveBeenCalledTimes(runs + 1);
    r.stop();
  });

  it('runs a timer tick that comes a little early by the clock', async () => {
    // Browsers fire intervals up to a few milliseconds before the period
    // has passed by Date.now(); the clock here lags the timers by 3 ms.
    const job = vi.fn();
    const r = periodicRunner(job, 1_000);
    for (let tick = 1; tick <= 10; tick++) {
      vi.setSystemTime(Date.now() - 3);
      await vi.advanceTimersByTimeAsync(1_000);
    }
    expect(job).toHaveBeenCalledTimes(11);
    r.stop();
  });

  it('never overlaps runs of one job', async () => {
    let release: () => void = () => {};
    const job = vi.fn(() => new Promise<void>((r) => (release = r)));
    const r = periodicRunner(job, 1_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(job).toHaveBeenCalledTimes(1);
    release();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(job).toHaveBeenCalledTimes(2);
    r.stop();
  });
});
