// The theme and the portrait text size, followed as they change.
import { useEffect, useState } from 'react';
import { type PresentationText, type Theme, THEME_EVENT, currentPresentationText, currentTheme } from './display';
import { LAYOUT_EVENT } from './layout';

export function useDisplayState(): { theme: Theme; text: PresentationText } {
  const [theme, setThemeState] = useState<Theme>(currentTheme);
  const [text, setText] = useState<PresentationText>(currentPresentationText);
  useEffect(() => {
    const onTheme = () => setThemeState(currentTheme());
    const onLayout = () => setText(currentPresentationText());
    window.addEventListener(THEME_EVENT, onTheme);
    window.addEventListener(LAYOUT_EVENT, onLayout);
    return () => {
      window.removeEventListener(THEME_EVENT, onTheme);
      window.removeEventListener(LAYOUT_EVENT, onLayout);
    };
  }, []);
  return { theme, text };
}
