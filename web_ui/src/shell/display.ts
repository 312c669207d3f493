// Display state kept on the document's root element: theme, layout and the
// portrait text size, restored from local storage at boot.

export type Theme = 'light' | 'dark';
export type PresentationText = 'standard' | 'large' | 'extra';

export const APPEARANCE_KEY = 'tavrin.appearance';
export const LAYOUT_KEY = 'tavrin.displayLayout';
export const PRESENTATION_TEXT_KEY = 'tavrin.presentationText';

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// "light" gives light; anything else, nothing included, dark.
export function storedTheme(): Theme {
  return read(APPEARANCE_KEY) === 'light' ? 'light' : 'dark';
}

export function storedPresentationText(): PresentationText {
  const v = read(PRESENTATION_TEXT_KEY);
  return v === 'large' || v === 'extra' ? v : 'standard';
}

export function applyTheme(theme: Theme): void {
  document.documentElement.dataset.theme = theme;
}

export function setTheme(theme: Theme): void {
  try {
    localStorage.setItem(APPEARANCE_KEY, theme);
  } catch {
    // Storage refused: the theme still applies for this page.
  }
  applyTheme(theme);
  window.dispatchEvent(new Event('tavrin-theme-changed'));
}

export function applyStoredDisplay(): void {
  applyTheme(storedTheme());
  document.documentElement.dataset.presentationText = storedPresentationText();
  document.documentElement.dataset.layout = 'desktop';
}

// Changes of the theme made in another window of the page.
export function followThemeChanges(): void {
  window.addEventListener('storage', (ev) => {
    if (ev.key === APPEARANCE_KEY) applyTheme(storedTheme());
  });
}
