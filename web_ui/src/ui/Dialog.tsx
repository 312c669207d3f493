// Modal dialogs. While one is open, focus is inside it: it moves in when the
// dialog opens, Tab and Shift+Tab cycle through its controls, Escape asks
// it to close, and when it closes focus goes back to what opened it. Keys
// are taken at the document, so a dialog keeps them even when focus has
// fallen to the page body (a pressed button that became disabled). Only the
// topmost open dialog answers; a prompt opened over a dialog is the top one.
import { type ReactNode, type RefObject, useEffect, useRef } from 'react';

const CONTROLS = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The enabled, visible controls inside `root`, in document order.
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) => !el.hasAttribute('disabled') && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest('[inert]'),
  );
}

interface OpenDialog {
  root: RefObject<HTMLElement | null>;
  escape: RefObject<(() => void) | undefined>;
}

const stack: OpenDialog[] = [];

function onDocumentKey(ev: KeyboardEvent): void {
  const top = stack[stack.length - 1];
  if (!top || ev.defaultPrevented) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    top.escape.current?.();
    return;
  }
  if (ev.key !== 'Tab') return;
  const root = top.root.current;
  if (!root) return;
  const items = focusableIn(root);
  ev.preventDefault();
  if (items.length === 0) {
    root.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}

// Focus moves into `root`: an element that already has it stays (a field's
// autoFocus), else the first control, else the box itself.
function focusInside(root: HTMLElement | null): void {
  if (!root || root.contains(document.activeElement)) return;
  const first = focusableIn(root)[0];
  if (first) first.focus();
  else {
    if (!root.hasAttribute('tabindex')) root.tabIndex = -1;
    root.focus();
  }
}

export interface DialogFocusOptions {
  // The dialog is shown (default true: the component exists only while open).
  open?: boolean;
  // Escape; leave it out where the dialog cannot be closed now.
  onEscape?: () => void;
}

// The focus rules above for the dialog box `root`.
export function useDialogFocus(root: RefObject<HTMLElement | null>, { open = true, onEscape }: DialogFocusOptions = {}): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // What had focus before the dialog opened, taken while rendering: by the
  // time effects run, a field's autoFocus has already moved it.
  const opener = useRef<Element | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current && typeof document !== 'undefined') opener.current = document.activeElement;
  wasOpen.current = open;

  useEffect(() => {
    if (!open) return;
    const entry: OpenDialog = { root, escape };
    stack.push(entry);
    if (stack.length === 1) document.addEventListener('keydown', onDocumentKey);
    focusInside(root.current);
    const back = opener.current;
    return () => {
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      if (stack.length === 0) document.removeEventListener('keydown', onDocumentKey);
      // Only when focus went with the dialog: a click elsewhere keeps it.
      const active = document.activeElement;
      const lost = !active || active === document.body || !active.isConnected || (root.current?.contains(active) ?? false);
      if (lost && back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, [open, root]);
}

export interface DialogBoxProps {
  // The accessible name, or the id of the element that names the box.
  label?: string;
  labelledBy?: string;
  // Escape; leave it out where the box cannot be closed now.
  onEscape?: () => void;
  // Held by a prompt over it: the box takes no input meanwhile.
  inert?: boolean;
  className?: string;
  role?: 'dialog' | 'alertdialog';
  children: ReactNode;
}

// A dialog box with the focus rules above and no layer of its own: a screen
// that covers the window itself, or a prompt inside another dialog's layer.
export function DialogBox({ label, labelledBy, onEscape, inert, className = 'dialog', role = 'dialog', children }: DialogBoxProps) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, { onEscape });
  return (
    <div
      ref={box}
      className={className}
      role={role}
      aria-modal="true"
      aria-label={label}
      aria-labelledby={labelledBy}
      tabIndex={-1}
      inert={inert || undefined}
    >
      {children}
    </div>
  );
}

export interface DialogProps {
  // The accessible name, or the id of the element that names the dialog.
  label?: string;
  labelledBy?: string;
  // Escape and a click on the backdrop; not called while `closable` is
  // false. Without it nothing but the dialog's own controls ends it, and
  // the backdrop is not a control.
  onClose?(): void;
  closable?: boolean;
  backdropLabel?: string;
  className?: string;
  layerClassName?: string;
  role?: 'dialog' | 'alertdialog';
  // A prompt over the box (a DialogBox), which holds the box while shown.
  prompt?: ReactNode;
  children: ReactNode;
}

// A dialog box over a backdrop, with the focus rules above.
export function Dialog({
  label,
  labelledBy,
  onClose,
  closable = true,
  backdropLabel = '关闭',
  className = 'dialog',
  layerClassName,
  role = 'dialog',
  prompt,
  children,
}: DialogProps) {
  const close = () => {
    if (closable) onClose?.();
  };
  return (
    <div className={layerClassName ? `dialog-layer ${layerClassName}` : 'dialog-layer'}>
      {onClose ? (
        <button type="button" className="dialog-backdrop" aria-label={backdropLabel} tabIndex={-1} onClick={close} />
      ) : (
        <div className="dialog-backdrop" />
      )}
      <DialogBox
        label={label}
        labelledBy={labelledBy}
        className={className}
        role={role}
        onEscape={onClose ? close : undefined}
        inert={prompt ? true : undefined}
      >
        {children}
      </DialogBox>
      {prompt}
    </div>
  );
}
