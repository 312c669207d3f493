// One slot's rotating ad cards (loaded on demand by the ad host). Images are
// loaded before they are shown; HTML ads run in a frame with every sandbox
// restriction and a policy that lets nothing but https images load.
import { useEffect, useRef, useState } from 'react';
import { openExternalUrl } from '../data/desktopCommands';
import { THEME_EVENT, currentTheme } from '../shell/display';
import { type AdAction, type SlotAd, htmlAdDocument } from './delivery';

const IMAGE_WAIT_MS = 8000;

export interface AdCarouselProps {
  ads: SlotAd[];
  height: number;
  intervalSeconds?: number;
  isAllowed(action: unknown): boolean;
  navigate(page: string): void;
}

function useTheme() {
  const [theme, setTheme] = useState(currentTheme);
  useEffect(() => {
    const on = () => setTheme(currentTheme());
    window.addEventListener(THEME_EVENT, on);
    return () => window.removeEventListener(THEME_EVENT, on);
  }, []);
  return theme;
}

function imageSource(s: SlotAd, theme: string): string {
  return theme === 'dark' && s.asset.darkImageUrl ? s.asset.darkImageUrl : (s.asset.imageUrl ?? '');
}

// The ads whose images loaded within the wait (HTML ads need no loading).
function useLoaded(ads: SlotAd[], theme: string): SlotAd[] {
  const [loaded, setLoaded] = useState<Set<string>>(new Set());
  useEffect(() => {
    let live = true;
    setLoaded(new Set());
    for (const s of ads) {
      if (s.asset.type === 'html') {
        setLoaded((prev) => new Set(prev).add(s.ad.id));
        continue;
      }
      const src = imageSource(s, theme);
      if (!src) continue;
      const img = new Image();
      img.referrerPolicy = 'no-referrer';
      const timer = setTimeout(() => {
        img.src = '';
      }, IMAGE_WAIT_MS);
      img.onload = () => {
        clearTimeout(timer);
        if (live) setLoaded((prev) => new Set(prev).add(s.ad.id));
      };
      img.onerror = () => clearTimeout(timer);
      img.src = src;
    }
    return () => {
      live = false;
    };
  }, [ads, theme]);
  return ads.filter((s) => loaded.has(s.ad.id) && (s.asset.type === 'html' ? typeof s.asset.html === 'string' : true));
}

export default function AdCarousel({ ads, height, intervalSeconds, isAllowed, navigate }: AdCarouselProps) {
  const theme = useTheme();
  const shown = useLoaded(ads, theme);
  const [index, setIndex] = useState(0);
  const [toast, setToast] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const held = useRef({ hover: false, focus: false, visible: true });
  const count = shown.length;
  const current = count > 0 ? shown[index % count] : null;

  useEffect(() => {
    const el = box.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const o = new IntersectionObserver((entries) => {
      for (const e of entries) held.current.visible = e.isIntersecting;
    });
    o.observe(el);
    return () => o.disconnect();
  }, [count]);

  useEffect(() => {
    if (count < 2) return;
    const t = setInterval(() => {
      const h = held.current;
      if (h.hover || h.focus || !h.visible || document.visibilityState === 'hidden') return;
      setIndex((i) => (i + 1) % count);
    }, Math.max(3, intervalSeconds ?? 0) * 1000);
    return () => clearInterval(t);
  }, [count, intervalSeconds]);

  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(''), 4000);
    return () => clearTimeout(t);
  }, [toast]);

  if (!current) return null;

  const run = async (action: AdAction | undefined) => {
    if (!action || !isAllowed(action)) return;
    if (action.type === 'web' && typeof action.url === 'string') {
      try {
        await openExternalUrl(action.url);
      } catch {
        setToast('暂时无法打开链接，请重试');
      }
    } else if (action.type === 'navigate' && typeof action.pageId === 'string') {
      navigate(action.pageId);
    }
  };

  const { asset } = current;
  return (
    <div
      className="ad-carousel"
      ref={box}
      style={{ height }}
      onPointerEnter={() => (held.current.hover = true)}
      onPointerLeave={() => (held.current.hover = false)}
      onFocus={() => (held.current.focus = true)}
      onBlur={() => (held.current.focus = false)}
    >
      <button type="button" className="ad-card" aria-label={asset.alt || '查看推荐'} onClick={() => void run(current.ad.action)}>
        {asset.type === 'html' ? (
          <iframe className="ad-card__frame" title={asset.alt || '查看推荐'} sandbox="" referrerPolicy="no-referrer" tabIndex={-1} srcDoc={htmlAdDocument(asset.html ?? '')} />
        ) : (
          <img className="ad-card__image" src={imageSource(current, theme)} alt={asset.alt ?? ''} referrerPolicy="no-referrer" style={{ objectFit: (asset.fit as 'contain') || 'contain' }} />
        )}
      </button>
      {count > 1 && (
        <div className="ad-dots" role="group" aria-label="切换推荐">
          {shown.map((s, i) => (
            <button
              key={s.ad.id}
              type="button"
              className={`ad-dot${i === index % count ? ' is-current' : ''}`}
              aria-label={`第 ${i + 1} 条推荐`}
              aria-pressed={i === index % count}
              onClick={() => setIndex(i)}
            />
          ))}
        </div>
      )}
      {toast && (
        <div className="ad-toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
