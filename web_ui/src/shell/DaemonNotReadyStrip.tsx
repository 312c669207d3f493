// One strip over every page while the desktop cannot make its task daemon
// ready: what failed, the cause the daemon's start or log gave, and a retry.
// The strip goes by itself once a daemon answers (see daemonReadiness). The
// retry first asks whether one does, and replaces the daemon only when none
// answers; after a replacement the window starts over (its account, catalog
// and lists were read from a daemon that was not there).
import { useState, useSyncExternalStore } from 'react';
import { AlertTriangle } from 'lucide-react';
import { DAEMON_NOT_READY, checkDaemonReady, daemonNotReady, subscribeDaemonReadiness } from '../data/daemonReadiness';
import { forceRestartTaskDaemon } from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';

export function DaemonNotReadyStrip() {
  const notReady = useSyncExternalStore(subscribeDaemonReadiness, daemonNotReady);
  const [busy, setBusy] = useState(false);
  if (!notReady) return null;
  const retry = async () => {
    setBusy(true);
    try {
      if (await checkDaemonReady()) {
        setBusy(false);
        return;
      }
      await forceRestartTaskDaemon();
      window.location.reload();
    } catch (e) {
      // The failure's text is the strip's new cause (see daemonReadiness).
      reportUiFailure('daemon-force-restart', e, { stage: 'daemon' });
      setBusy(false);
    }
  };
  return (
    <div className="daemon-strip" role="alert">
      <AlertTriangle size={18} className="daemon-strip__icon" />
      <div className="daemon-strip__text">
        <div className="daemon-strip__title">{DAEMON_NOT_READY}</div>
        {notReady.cause && <div className="daemon-strip__cause">{notReady.cause}</div>}
      </div>
      <button type="button" className="button button--small" disabled={busy} onClick={() => void retry()}>
        {busy ? '正在重试…' : '重试'}
      </button>
    </div>
  );
}
