// Renderer failures (window errors, unhandled rejections, render failures)
// recorded as client diagnostics; the same stage and message within 2 s is
// recorded once.
import { now } from '../data/clock';
import { reportDiagnostic } from '../data/diagnostics';
import { UNKNOWN_ERROR, errorText } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';

const REPEAT_MS = 2000;
let last: { key: string; at: number } | null = null;

export function reportRendererError(stage: string, error: unknown, detail?: string): void {
  const message = (error instanceof Error ? error.message : errorText(error)) || UNKNOWN_ERROR;
  const key = `${stage}\n${message}`;
  const at = now();
  if (last && last.key === key && at - last.at < REPEAT_MS) return;
  last = { key, at };
  void reportDiagnostic(platformApiUrl(), {
    operation: 'renderer',
    errorClass: 'renderer_error',
    errorStage: stage,
    errorMessage: message,
    detail,
  });
}

export function listenForRendererErrors(): void {
  window.addEventListener('error', (ev) => {
    const where = ev.filename ? [ev.filename, ev.lineno, ev.colno].filter((x) => x !== undefined && x !== '').join(':') : undefined;
    reportRendererError('window', ev.error ?? ev.message, where);
  });
  window.addEventListener('unhandledrejection', (ev) => reportRendererError('unhandled-rejection', ev.reason));
}

export function resetRendererErrorsForTests(): void {
  last = null;
}
