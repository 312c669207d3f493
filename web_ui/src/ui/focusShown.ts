// Focus moved by the interface itself (back from a view, to the row the
// user came from) is drawn as keyboard focus. Browsers draw :focus-visible
// for it by their own guesses, and the desktop's web view does not, so the
// element carries `focus-shown` until it loses the focus.
export function focusShown(el: HTMLElement | null | undefined): void {
  if (!el) return;
  el.classList.add('focus-shown');
  el.addEventListener('blur', () => el.classList.remove('focus-shown'), { once: true });
  el.focus({ focusVisible: true } as FocusOptions);
}
