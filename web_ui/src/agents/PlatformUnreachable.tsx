// The Agents page's word that the platform cannot be reached, with a retry;
// `detail` is the platform's own text of a refusal, when it gave one. The
// page tries again by itself (`retryAt`, see the catalog store) and says
// when.
import { useEffect, useState } from 'react';
import { WifiOff } from 'lucide-react';
import { now } from '../data/clock';
import { PLATFORM_UNREACHABLE } from '../data/errors';

export interface PlatformUnreachableProps {
  detail: string;
  // When the next try by itself is due (clock milliseconds); null while a
  // try runs.
  retryAt: number | null;
  retry(): Promise<void>;
}

// What the notice says of the tries it makes by itself.
export function autoRetryText(retryAt: number | null, at: number): string {
  if (retryAt === null) return '正在重新连接…';
  const seconds = Math.max(1, Math.ceil((retryAt - at) / 1000));
  return `将在 ${seconds} 秒后自动重试，网络恢复或回到窗口时会立即重试`;
}

export function PlatformUnreachable({ detail, retryAt, retry }: PlatformUnreachableProps) {
  const [busy, setBusy] = useState(false);
  const [at, setAt] = useState(() => now());
  useEffect(() => {
    if (retryAt === null) return;
    setAt(now());
    const timer = setInterval(() => setAt(now()), 1000);
    return () => clearInterval(timer);
  }, [retryAt]);
  const run = async () => {
    setBusy(true);
    try {
      await retry();
    } catch {
      // the notice stays; the state says what the retry found
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="platform-unreachable card" role="alert">
      <WifiOff size={20} className="platform-unreachable__icon" />
      <div className="platform-unreachable__text">
        <div className="platform-unreachable__title">{PLATFORM_UNREACHABLE}</div>
        {detail && detail !== PLATFORM_UNREACHABLE && <div className="muted small">{detail}</div>}
        <div className="muted small platform-unreachable__retry" role="status">
          {autoRetryText(busy ? null : retryAt, at)}
        </div>
      </div>
      <button type="button" className="button button--primary" disabled={busy || retryAt === null} onClick={() => void run()}>
        {busy || retryAt === null ? '正在重试…' : '重试'}
      </button>
    </div>
  );
}
