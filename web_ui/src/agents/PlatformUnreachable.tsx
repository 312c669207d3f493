// The Agents page's word that the platform cannot be reached, with a retry;
// `detail` is the platform's own text of a refusal, when it gave one.
import { useState } from 'react';
import { WifiOff } from 'lucide-react';
import { PLATFORM_UNREACHABLE } from '../data/errors';

export interface PlatformUnreachableProps {
  detail: string;
  retry(): Promise<void>;
}

export function PlatformUnreachable({ detail, retry }: PlatformUnreachableProps) {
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
      </div>
      <button type="button" className="button button--primary" disabled={busy} onClick={() => void run()}>
        {busy ? '正在重试…' : '重试'}
      </button>
    </div>
  );
}
