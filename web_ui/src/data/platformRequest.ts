// Every request of the interface to the platform API service goes through
// here, so that failures are recorded the same way.
import { reportDiagnostic } from './diagnostics';
import { errorText } from './errors';
import { platformApiUrl } from './platformAddress';

// The address as a diagnostic may carry it: origin and path, without query
// or fragment; one that does not parse is cut at "?" and to 512 characters.
export function reducedAddress(address: string): string {
  try {
    const url = new URL(address);
    return url.origin + url.pathname;
  } catch {
    return address.split('?')[0].slice(0, 512);
  }
}

// Performs the request. A network failure is recorded and rethrown; a
// status outside 2xx is recorded and the response still returned.
export async function platformRequest(
  url: string,
  init: RequestInit,
  operation: string,
  platformAddress?: string,
): Promise<Response> {
  const address = platformAddress ?? platformApiUrl();
  let res: Response;
  try {
    res = await fetch(url, init);
  } catch (e) {
    void reportDiagnostic(address, {
      operation,
      errorClass: 'network_request_failed',
      errorStage: 'request',
      errorMessage: errorText(e),
      detail: reducedAddress(url),
    });
    throw e;
  }
  if (!res.ok) {
    void reportDiagnostic(address, {
      operation,
      errorClass: 'http_request_failed',
      errorStage: 'response',
      errorMessage: `HTTP ${res.status}${res.statusText ? ` ${res.statusText}` : ''}`,
      detail: reducedAddress(url),
    });
  }
  return res;
}

// The parsed body; one that does not parse is recorded and reads as {}.
export async function readJsonBody(res: Response, operation: string, platformAddress?: string): Promise<unknown> {
  let text = '';
  try {
    text = await res.text();
    return JSON.parse(text) as unknown;
  } catch (e) {
    void reportDiagnostic(platformAddress ?? platformApiUrl(), {
      operation,
      errorClass: 'response_decode_failed',
      errorStage: 'response',
      errorMessage: errorText(e),
      detail: reducedAddress(res.url),
    });
    return {};
  }
}

// A time limit for one request as an abort signal.
export function timeLimit(ms: number): AbortSignal {
  return AbortSignal.timeout(ms);
}

export function bearer(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}
