import { beforeEach, describe, expect, it } from 'vitest';
import { APPEARANCE_KEY, PRESENTATION_TEXT_KEY, applyStoredDisplay, setTheme, storedTheme } from './display';

beforeEach(() => localStorage.clear());

describe('display state', () => {
  it('gives dark for anything but "light"', () => {
    const cases: [string | null, string][] = [
      [null, 'dark'],
      ['light', 'light'],
      ['dark', 'dark'],
      ['Light', 'dark'],
      ['', 'dark'],
    ];
    for (const [stored, want] of cases) {
      if (stored === null) localStorage.removeItem(APPEARANCE_KEY);
      else localStorage.setItem(APPEARANCE_KEY, stored);
      expect(storedTheme(), String(stored)).toBe(want);
    }
  });

  it('restores theme and text size onto the root element', () => {
    localStorage.setItem(APPEARANCE_KEY, 'light');
    localStorage.setItem(PRESENTATION_TEXT_KEY, 'huge');
    applyStoredDisplay();
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(document.documentElement.dataset.presentationText).toBe('standard');
  });

  it('stores a chosen theme and announces it', () => {
    let announced = 0;
    window.addEventListener('tavrin-theme-changed', () => announced++);
    setTheme('light');
    expect(localStorage.getItem(APPEARANCE_KEY)).toBe('light');
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(announced).toBe(1);
  });
});
