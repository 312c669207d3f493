import { afterEach, expect, test } from 'vitest';
import { pauseMotionWhileHidden } from './motion';

let state: DocumentVisibilityState = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
const flip = (next: DocumentVisibilityState) => {
  state = next;
  document.dispatchEvent(new Event('visibilitychange'));
};

afterEach(() => flip('visible'));

test('the root is marked hidden while the document is, and the mark goes with it', () => {
  const stop = pauseMotionWhileHidden();
  expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
  flip('hidden');
  expect(document.documentElement.hasAttribute('data-hidden')).toBe(true);
  flip('visible');
  expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
  stop();
  flip('hidden');
  expect(document.documentElement.hasAttribute('data-hidden')).toBe(false);
});
