// The window layout, followed as it changes.
import { useEffect, useState } from 'react';
import { LAYOUT_EVENT, type Layout, currentLayout } from './layout';

export function useLayout(): Layout {
  const [layout, setLayout] = useState<Layout>(currentLayout);
  useEffect(() => {
    const on = () => setLayout(currentLayout());
    window.addEventListener(LAYOUT_EVENT, on);
    return () => window.removeEventListener(LAYOUT_EVENT, on);
  }, []);
  return layout;
}
