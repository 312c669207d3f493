// Turning thrown values into the texts the interface shows and records.
// Commands fail with a plain text (never an error object); platform calls
// fail with errors built from the platform's error bodies.

export const UNKNOWN_ERROR = '未知错误';

// A platform request that got no answer at all. The web engine's own words
// for it ("Load failed", "Failed to fetch") are recorded, never shown.
export const PLATFORM_UNREACHABLE = '无法连接服务，请检查网络后重试';

// Any thrown value as text: an error's message, else its name; a text as
// it is; anything else as JSON.
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message || value.name || UNKNOWN_ERROR;
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? UNKNOWN_ERROR : json;
  } catch {
    return UNKNOWN_ERROR;
  }
}

// "Its message, else X": the message of an error object; a plain text (as
// commands fail with) or any other value gives the fallback.
export function messageOr(value: unknown, fallback: string): string {
  return value instanceof Error && value.message ? value.message : fallback;
}

// "Its text": the message of an error object, else the value as text.
export function textOf(value: unknown): string {
  return value instanceof Error ? value.message : errorText(value);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

// The platform's error bodies: {"error": {"code", "message"}} or
// {"message"}. The error member's message wins over the top-level one.
export function errorFromBody(body: unknown, fallback: string): Error {
  if (isRecord(body)) {
    const inner = isRecord(body.error) ? nonEmptyText(body.error.message) : null;
    const msg = inner ?? nonEmptyText(body.message);
    if (msg) return new Error(msg);
  }
  return new Error(fallback);
}

// The `code` of a body's `error` member, when it has one.
export function errorCode(body: unknown): string | null {
  return isRecord(body) && isRecord(body.error) && typeof body.error.code === 'string'
    ? body.error.code
    : null;
}

export { isRecord, nonEmptyText };
