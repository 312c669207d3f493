// Unix milliseconds and random ids, in one place so tests can step time.

export function now(): number {
  return Date.now();
}

export function isoNow(): string {
  return new Date(now()).toISOString();
}

// A random UUID (version 4), also where crypto.randomUUID is missing (pages
// served over plain HTTP from a non-loopback host).
export function randomUuid(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
