import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { restoreSession, storedSessionWasUnread } from './account/session';
import { installLoopbackBridge } from './bridge';
import { subscribeDaemonBack, watchDaemonReadiness } from './data/daemonReadiness';
import { loadDeviceIdentity } from './data/device';
import { uploadPendingDiagnostics } from './data/diagnostics';
import { platformApiUrl } from './data/platformAddress';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { Shell } from './shell/Shell';
import { applyStoredDisplay, followThemeChanges, storedLayoutIsPortrait } from './shell/display';
import { startWindowFitting, switchLayout, toolkitWindow } from './shell/layout';
import { pauseMotionWhileHidden } from './shell/motion';
import { listenForRendererErrors, reportRendererError } from './shell/rendererErrors';
import { UpdateGate } from './update/UpdateGate';
import './styles.css';

installLoopbackBridge();
listenForRendererErrors();
pauseMotionWhileHidden();

// Display state first, so the first paint already has the theme.
applyStoredDisplay();
followThemeChanges();
const windowController = toolkitWindow();
void (async () => {
  if (storedLayoutIsPortrait()) {
    try {
      await switchLayout('portrait', windowController, true);
    } catch {
      // the desktop layout stays
    }
  }
  startWindowFitting(windowController);
})();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>
        <UpdateGate>
          <Shell />
        </UpdateGate>
      </ErrorBoundary>
    </StrictMode>,
  );
}

// Durable state: the device identity, then the account, then whatever
// diagnostics waited for an account. An account that could not be read
// because the daemon was not ready is read once it is.
watchDaemonReadiness();
subscribeDaemonBack(() => {
  if (!storedSessionWasUnread()) return;
  void restoreSession().catch((e) => reportRendererError('bootstrap-background', e));
});
void (async () => {
  try {
    await loadDeviceIdentity();
    await restoreSession();
    await uploadPendingDiagnostics(platformApiUrl());
  } catch (e) {
    reportRendererError('bootstrap-background', e);
  }
})();
