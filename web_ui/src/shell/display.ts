// Display state kept on the document's root element: theme, layout and the
// portrait text size, restored from local storage at boot.
import { hasWindow, windowCommand } from '../bridge';
import { storageGet, storageSet } from '../data/storage';

export type Theme = 'light' | 'dark';
export type PresentationText = 'standard' | 'large' | 'extra';

export const APPEARANCE_KEY = 'tavrin.appearance';
export const LAYOUT_KEY = 'tavrin.displayLayout';
export const PRESENTATION_TEXT_KEY = 'tavrin.presentationText';
export const THEME_EVENT = 'tavrin-theme-changed';
const LAYOUT_EVENT = 'tavrin-display-layout';

// "light" gives light; anything else, nothing included, dark.
export function storedTheme(): Theme {
  return storageGet(APPEARANCE_KEY) === 'light' ? 'light' : 'dark';
}

export function storedPresentationText(): PresentationText {
  const v = storageGet(PRESENTATION_TEXT_KEY);
  return v === 'large' || v === 'extra' ? v : 'standard';
}

export function storedLayoutIsPortrait(): boolean {
  return storageGet(LAYOUT_KEY) === 'portrait';
}

export function currentTheme(): Theme {
  return document.documentElement.dataset.theme === 'light' ? 'light' : 'dark';
}

export function applyTheme(theme: Theme): void {
  document.documentElement.dataset.theme = theme;
}

export function setTheme(theme: Theme): void {
  storageSet(APPEARANCE_KEY, theme);
  applyTheme(theme);
  window.dispatchEvent(new Event(THEME_EVENT));
  if (hasWindow()) windowCommand('set_theme', { theme }).catch(() => {});
}

export function currentPresentationText(): PresentationText {
  const v = document.documentElement.dataset.presentationText;
  return v === 'large' || v === 'extra' ? v : 'standard';
}

export function setPresentationText(size: PresentationText): void {
  document.documentElement.dataset.presentationText = size;
  storageSet(PRESENTATION_TEXT_KEY, size);
  window.dispatchEvent(new Event(LAYOUT_EVENT));
}

// The terminal font size for the layout and text size.
export function terminalFontSize(layout: 'desktop' | 'portrait', size: PresentationText): number {
  if (layout === 'desktop') return 13;
  return size === 'extra' ? 16 : size === 'large' ? 14 : 12;
}

export function applyStoredDisplay(): void {
  applyTheme(storedTheme());
  document.documentElement.dataset.presentationText = storedPresentationText();
  document.documentElement.dataset.layout = 'desktop';
}

// Changes of the theme made in another window of the page.
export function followThemeChanges(): void {
  window.addEventListener('storage', (ev) => {
    if (ev.key === APPEARANCE_KEY) {
      applyTheme(storedTheme());
      window.dispatchEvent(new Event(THEME_EVENT));
    }
  });
}
