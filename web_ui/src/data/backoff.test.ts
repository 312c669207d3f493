import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { retryWithBackoff } from './backoff';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('tries after the first wait, then after twice as long each time up to the longest, and stops once it worked', async () => {
  const tries: number[] = [];
  let works = false;
  const start = Date.now();
  const b = retryWithBackoff(
    async () => {
      tries.push(Date.now() - start);
      return works;
    },
    { firstMs: 100, maxMs: 300 },
  );
  expect(b.nextAt()).toBe(start + 100);
  await vi.advanceTimersByTimeAsync(1000);
  expect(tries).toEqual([100, 300, 600, 900]);
  works = true;
  await vi.advanceTimersByTimeAsync(300);
  expect(tries).toHaveLength(5);
  expect(b.nextAt()).toBeNull();
  await vi.advanceTimersByTimeAsync(5000);
  expect(tries).toHaveLength(5);
});

test('now() tries at once and starts the waits over; a throw is a failure; stop() ends it', async () => {
  let n = 0;
  const b = retryWithBackoff(
    async () => {
      n += 1;
      throw new Error('still down');
    },
    { firstMs: 100, maxMs: 1000 },
  );
  await vi.advanceTimersByTimeAsync(100 + 200 + 400);
  expect(n).toBe(3);
  b.now();
  await vi.advanceTimersByTimeAsync(0);
  expect(n).toBe(4);
  // The next wait is the first one again.
  await vi.advanceTimersByTimeAsync(100);
  expect(n).toBe(5);
  b.stop();
  b.now();
  await vi.advanceTimersByTimeAsync(10000);
  expect(n).toBe(5);
  expect(b.nextAt()).toBeNull();
});

test('a try that runs is not started twice', async () => {
  let release: (v: boolean) => void = () => {};
  let n = 0;
  const b = retryWithBackoff(
    () => {
      n += 1;
      return new Promise<boolean>((r) => {
        release = r;
      });
    },
    { firstMs: 50, maxMs: 50 },
  );
  await vi.advanceTimersByTimeAsync(50);
  expect(b.nextAt()).toBeNull();
  b.now();
  b.now();
  expect(n).toBe(1);
  release(true);
  await vi.advanceTimersByTimeAsync(1000);
  expect(n).toBe(1);
});
