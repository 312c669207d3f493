// Keyboard rules shared by the modal dialogs: Tab and Shift+Tab cycle
// through the enabled, visible controls inside the given element.
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';

const CONTROLS = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) => !el.hasAttribute('disabled') && el.getClientRects().length > 0 && !el.closest('[inert]'),
  );
}

export function cycleTab(ev: ReactKeyboardEvent, root: HTMLElement | null): void {
  if (ev.key !== 'Tab' || !root) return;
  const items = focusableIn(root);
  if (items.length === 0) {
    ev.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const inside = items.includes(document.activeElement as HTMLElement);
  if (ev.shiftKey && (document.activeElement === first || !inside)) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && (document.activeElement === last || !inside)) {
    ev.preventDefault();
    first.focus();
  }
}
