// What the sessions page reports on the side: a quiet refresh of the
// subscription catalog before a start, and a failed attach or start as a
// client diagnostic.
import { currentSession } from '../account/current';
import { refreshSubscriptionCatalog } from '../account/subscription';
import { reportDiagnostic, reportUiFailure } from '../data/diagnostics';
import { platformApiUrl } from '../data/platformAddress';
import { failureText } from './sessionText';

export function refreshCatalogQuietly(): void {
  if (!currentSession()) return;
  refreshSubscriptionCatalog(platformApiUrl()).catch((e) =>
    reportUiFailure('session-api-subscription-refresh', e, { stage: 'subscription' }),
  );
}

export function recordAttach(
  errorClass: string,
  operation: string,
  stage: string,
  error: unknown,
  fallback: string,
  s?: { sessionId?: string; agentId?: string },
): void {
  void reportDiagnostic(platformApiUrl(), {
    operation,
    errorClass,
    errorStage: stage,
    errorMessage: failureText(error) || fallback,
    sessionId: s?.sessionId,
    agentId: s?.agentId,
  });
}
