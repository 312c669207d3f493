// The Agents page's word that the platform cannot be reached, with a retry;
// `detail` is the platform's own text of a refusal, when it gave one. The
// page tries again by itself (`retryAt`, see the catalog store) and says at
// what time: a text that stays as it is until the next try, so that a
// window left open offline draws nothing new between tries.
import { useState } from 'react';
import { WifiOff } from 'lucide-react';
import { PLATFORM_UNREACHABLE } from '../data/errors';
import { timeOfDay } from './taskText';

export interface PlatformUnreachableProps {
  detail: string;
  // When the next try by itself is due (clock milliseconds); null while a
  // try runs.
  retryAt: number | null;
  retry(): Promise<void>;
}

// What the notice says of the tries it makes by itself.
export function autoRetryText(retryAt: number | null): string {
  if (retryAt === null) return '正在重新连接…';
  return `将于 ${timeOfDay(retryAt)} 自动重试，网络恢复或回到窗口时会立即重试`;
}

export function PlatformUnreachable({ detail, retryAt, retry }: PlatformUnreachableProps) {
  const [busy, setBusy] = useState(false);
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
          {autoRetryText(busy ? null : retryAt)}
        </div>
      </div>
      <button type="button" className="button button--primary" disabled={busy || retryAt === null} onClick={() => void run()}>
        {busy || retryAt === null ? '正在重试…' : '重试'}
      </button>
    </div>
  );
}
