// Which id this installation goes by right now, with the fingerprint hashes
// and identity mode sent beside it. Only the values live here, below every
// call that sends them, so that a diagnostic can name its device without
// the code that loads and registers the identity (device.ts), which makes
// recorded calls of its own.
import { storageGet } from './storage';

export type IdentityMode = 'machine' | 'random';

export const DEVICE_ID_KEY = 'tavrin-device-id';

let loadedId: string | null = null;
let fallbackId: string | null = null;
let hashes: string[] = [];
let mode: IdentityMode = 'machine';

export function currentDeviceId(): string {
  if (loadedId) return loadedId;
  if (fallbackId) return fallbackId;
  const stored = storageGet(DEVICE_ID_KEY)?.trim();
  return stored || 'desktop-uninitialized';
}

export function fingerprintHashes(): string[] {
  return [...hashes];
}

export function identityMode(): IdentityMode {
  return mode;
}

// Set by the identity load and by adopting an id the platform assigned.
export function holdFallbackId(id: string): void {
  fallbackId = id;
}

export function holdDeviceId(id: string): void {
  loadedId = id;
}

export function holdIdentity(id: string, fingerprints: string[], identity: IdentityMode): void {
  mode = identity;
  hashes = fingerprints;
  loadedId = id;
}

export function resetDeviceIdForTests(): void {
  loadedId = null;
  fallbackId = null;
  hashes = [];
  mode = 'machine';
}
