// The device identity: loading it (kept in the daemon's state,
// `device_identity`, and browser storage) and its registration with the
// platform. The current values are held in deviceId.ts.
import { currentSession, notifySessionListeners } from '../account/current';
import { isDesktop } from '../bridge';
import { now, randomUuid } from './clock';
import { command } from './commands';
import {
  DEVICE_ID_KEY,
  type IdentityMode,
  currentDeviceId,
  fingerprintHashes,
  holdDeviceId,
  holdFallbackId,
  holdIdentity,
  identityMode,
  resetDeviceIdForTests,
} from './deviceId';
import { setUploadRegistration } from './diagnostics';
import { errorFromBody, isRecord } from './errors';
import { bearer, platformRequest, readJsonBody } from './platformRequest';
import { stateRead, stateWrite } from './state';
import { storageGet, storageSet } from './storage';

export const DEVICE_STATE_KEY = 'device_identity';
const MAX_HASHES = 16;
const REGISTRATION_GAP_MS = 5000;
const REGISTRATION_TIMEOUT_MS = 4000;

function nonEmptyTexts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : [];
}

export interface MachineIdentity {
  deviceId?: string;
  fingerprintHash?: string;
  mode: IdentityMode;
}

// Which id and hashes to use, from what the desktop reports of the machine
// and what the daemon's state holds.
export function decideIdentity(
  machine: MachineIdentity,
  stored: unknown,
  fallback: string,
): { deviceId: string; fingerprintHashes: string[] } {
  const s = isRecord(stored) ? stored : null;
  const storedMode = s && typeof s.mode === 'string' ? s.mode : undefined;
  const matches = s !== null && (storedMode === machine.mode || (storedMode === undefined && machine.mode === 'machine'));
  const storedId = matches && typeof s.deviceId === 'string' && s.deviceId.trim() !== '' ? s.deviceId : undefined;
  const machineId = machine.deviceId?.trim() ? machine.deviceId : undefined;
  if (machine.mode === 'random') {
    return { deviceId: machineId ?? storedId ?? fallback, fingerprintHashes: [] };
  }
  let storedHashes: string[] = [];
  if (matches) {
    storedHashes = nonEmptyTexts(s.fingerprintHashes).slice(0, MAX_HASHES);
    if (storedHashes.length === 0 && typeof s.fingerprintHash === 'string' && s.fingerprintHash !== '') {
      storedHashes = [s.fingerprintHash];
    }
  }
  const machineHash = machine.fingerprintHash?.trim() ? machine.fingerprintHash : undefined;
  return {
    deviceId: storedId ?? machineId ?? fallback,
    fingerprintHashes: machineHash ? [machineHash] : storedHashes,
  };
}

function loadFallback(): string {
  let id = storageGet(DEVICE_ID_KEY)?.trim() ?? '';
  if (!id) {
    id = `desktop-${randomUuid()}`;
    storageSet(DEVICE_ID_KEY, id);
  }
  holdFallbackId(id);
  return id;
}

async function ignoreFailure<T>(p: () => Promise<T>): Promise<T | null> {
  try {
    return await p();
  } catch {
    return null;
  }
}

let loading: Promise<string> | null = null;

export function loadDeviceIdentity(): Promise<string> {
  if (loading) return loading;
  loading = (async () => {
    const fallback = loadFallback();
    if (!isDesktop()) {
      holdDeviceId(fallback);
      return fallback;
    }
    const reported = await ignoreFailure(() => command<unknown>('device_identity'));
    const machine: MachineIdentity = { mode: 'machine' };
    if (isRecord(reported)) {
      if (typeof reported.deviceId === 'string') machine.deviceId = reported.deviceId;
      if (typeof reported.fingerprintHash === 'string') machine.fingerprintHash = reported.fingerprintHash;
      machine.mode = reported.mode === 'random' ? 'random' : 'machine';
    }
    const stored = await ignoreFailure(() => stateRead(DEVICE_STATE_KEY));
    const decided = decideIdentity(machine, stored, fallback);
    holdIdentity(decided.deviceId, decided.fingerprintHashes, machine.mode);
    await ignoreFailure(() =>
      stateWrite(DEVICE_STATE_KEY, {
        deviceId: decided.deviceId,
        fingerprintHashes: decided.fingerprintHashes,
        mode: machine.mode,
        updatedAt: now(),
      }),
    );
    storageSet(DEVICE_ID_KEY, decided.deviceId);
    return decided.deviceId;
  })();
  // A failed run is forgotten so that the next call tries again.
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

function browserPlatform(): string {
  return (typeof navigator !== 'undefined' && navigator.platform) || 'unknown';
}

function userAgent(): string {
  return (typeof navigator !== 'undefined' && navigator.userAgent) || '';
}

// Takes a new id the platform assigned; answers whether it changed.
async function adopt(answer: unknown, withMode: boolean): Promise<boolean> {
  if (!isRecord(answer) || typeof answer.deviceId !== 'string' || answer.deviceId.trim() === '') return false;
  if (answer.deviceId === currentDeviceId()) return false;
  holdDeviceId(answer.deviceId);
  storageSet(DEVICE_ID_KEY, answer.deviceId);
  const value: Record<string, unknown> = { deviceId: answer.deviceId, fingerprintHashes: fingerprintHashes() };
  if (withMode) value.mode = identityMode();
  value.updatedAt = now();
  await ignoreFailure(() => stateWrite(DEVICE_STATE_KEY, value));
  return true;
}

let registering: Promise<void> | null = null;
let lastRegistrationStart = -Infinity;

// The silent registration of this device with the signed-in account: at
// most one run at a time and none within 5 s of the previous start.
export function registerDevice(address: string): Promise<void> {
  if (registering) return registering;
  const session = currentSession();
  if (!session || address.trim() === '') return Promise.resolve();
  const start = now();
  if (start - lastRegistrationStart < REGISTRATION_GAP_MS) return Promise.resolve();
  lastRegistrationStart = start;
  registering = (async () => {
    try {
      const res = await fetch(`${address}/v1/devices/register`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...bearer(session.accessToken) },
        body: JSON.stringify({
          deviceId: currentDeviceId(),
          platform: browserPlatform(),
          architecture: userAgent().slice(0, 256),
          fingerprintHashes: fingerprintHashes(),
        }),
        signal: AbortSignal.timeout(REGISTRATION_TIMEOUT_MS),
      });
      const text = await res.text().catch(() => '');
      if (!res.ok) {
        throw new Error(`设备注册失败（HTTP ${res.status}）${text ? `：${text.slice(0, 1000)}` : ''}`);
      }
      let body: unknown = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      await adopt(body, false);
    } finally {
      registering = null;
    }
  })();
  return registering;
}

// The explicit binding pages run before account operations.
export async function bindDevice(address: string, deviceId: string = currentDeviceId()): Promise<unknown> {
  if (address.trim() === '') return { deviceId };
  const session = currentSession();
  if (!session) throw new Error('请先登录后绑定当前设备');
  const res = await platformRequest(
    `${address}/v1/devices/register`,
    {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...bearer(session.accessToken) },
      body: JSON.stringify({
        deviceId,
        platform: browserPlatform(),
        architecture: userAgent(),
        fingerprintHashes: fingerprintHashes(),
      }),
    },
    'account-device-register',
    address,
  );
  const body = await readJsonBody(res, 'account-device-register', address);
  if (!res.ok) throw errorFromBody(body, '当前设备绑定失败');
  if ((await adopt(body, true)) && currentSession()) notifySessionListeners();
  return body;
}

export async function deviceIdentityAndBinding(address: string): Promise<string> {
  await loadDeviceIdentity();
  if (address.trim() !== '' && currentSession()) await bindDevice(address);
  return currentDeviceId();
}

// Every upload of a diagnostic registers the device first.
setUploadRegistration(registerDevice);

export function resetDeviceForTests(): void {
  resetDeviceIdForTests();
  loading = null;
  registering = null;
  lastRegistrationStart = -Infinity;
}
