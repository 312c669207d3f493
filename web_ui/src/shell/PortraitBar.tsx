// The bar of the portrait layout: the navigation drawer's opener, the
// page's name, settings and the way back to the desktop layout.
import { Menu, Minimize2, Settings } from 'lucide-react';
import { switchLayout, toolkitWindow } from './layout';

export interface PortraitBarProps {
  pageLabel: string;
  // The drawer is open: the bar takes no input.
  inert: boolean;
  onOpenDrawer(): void;
  onSettings(): void;
}

export function PortraitBar({ pageLabel, inert, onOpenDrawer, onSettings }: PortraitBarProps) {
  return (
    <header className="portrait-bar" inert={inert || undefined}>
      <button type="button" className="icon-button" title="打开导航菜单" aria-label="打开导航菜单" onClick={onOpenDrawer}>
        <Menu size={18} />
      </button>
      <img src="/tavrin-mark.svg" alt="" className="portrait-bar__mark" />
      <span className="portrait-bar__title">
        Tavrin <span className="portrait-bar__page">{pageLabel}</span>
      </span>
      <button type="button" className="icon-button" title="系统设置" aria-label="系统设置" onClick={onSettings}>
        <Settings size={18} />
      </button>
      <button
        type="button"
        className="icon-button"
        title="恢复桌面布局"
        aria-label="退出竖屏展示"
        // A switch that fails leads to the settings, where the layout is chosen.
        onClick={() => void switchLayout('desktop', toolkitWindow()).catch(() => onSettings())}
      >
        <Minimize2 size={18} />
      </button>
    </header>
  );
}
