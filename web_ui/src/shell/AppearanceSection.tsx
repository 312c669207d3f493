// Settings: the theme, and (once revealed, or while in use) the portrait
// layout with its text size.
import { Moon, Sun } from 'lucide-react';
import { useState } from 'react';
import { Switch } from '../ui/Switch';
import { type PresentationText, setPresentationText, setTheme } from './display';
import { type Layout, switchLayout, toolkitWindow } from './layout';
import { useDisplayState } from './useDisplayState';

const TEXT_SIZES: { id: PresentationText; label: string }[] = [
  { id: 'standard', label: '紧凑' },
  { id: 'large', label: '适中' },
  { id: 'extra', label: '大号' },
];

export interface AppearanceSectionProps {
  layout: Layout;
  // The hidden portrait settings were revealed.
  revealed: boolean;
  // A click on the title counts towards revealing them.
  onTitleClick(): void;
}

export function AppearanceSection({ layout, revealed, onTitleClick }: AppearanceSectionProps) {
  const { theme, text } = useDisplayState();
  const [layoutError, setLayoutError] = useState('');
  const portrait = layout === 'portrait';

  const switchPortrait = async (on: boolean) => {
    setLayoutError('');
    try {
      await switchLayout(on ? 'portrait' : 'desktop', toolkitWindow());
    } catch {
      setLayoutError('窗口切换失败，请重试；当前布局已保留。');
    }
  };

  return (
    <section className="card">
      <h2 className="card__title" onClick={onTitleClick}>
        外观
      </h2>
      <div className="row">
        <div>
          <div className="row__label">界面主题</div>
          <div className="muted small">立即应用到整个工具箱，下次打开时保留选择。</div>
        </div>
        <div className="segmented" role="group" aria-label="界面主题">
          <button type="button" className={`segmented__item${theme === 'light' ? ' is-current' : ''}`} aria-pressed={theme === 'light'} onClick={() => setTheme('light')}>
            <Sun size={14} aria-hidden="true" />
            浅色模式
          </button>
          <button type="button" className={`segmented__item${theme === 'dark' ? ' is-current' : ''}`} aria-pressed={theme === 'dark'} onClick={() => setTheme('dark')}>
            <Moon size={14} aria-hidden="true" />
            深色模式
          </button>
        </div>
      </div>
      {(revealed || portrait) && (
        <>
          <div className="row">
            <div>
              <div className="row__label">竖屏展示</div>
              <div className="muted small">适合手机观看和直播。关闭后恢复桌面窗口和布局，不中断正在运行的会话。</div>
            </div>
            <Switch label="竖屏展示" on={portrait} onChange={(on) => void switchPortrait(on)} />
          </div>
          {layoutError && <div className="error-strip">{layoutError}</div>}
          <div className="row">
            <div>
              <div className="row__label">竖屏字号</div>
              <div className="muted small">仅用于竖屏展示，正常桌面的字号保持不变。</div>
            </div>
            <div className="segmented" role="group" aria-label="竖屏字号">
              {TEXT_SIZES.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  className={`segmented__item${text === s.id ? ' is-current' : ''}`}
                  aria-pressed={text === s.id}
                  onClick={() => setPresentationText(s.id)}
                >
                  {s.label}
                </button>
              ))}
            </div>
          </div>
        </>
      )}
    </section>
  );
}
