// The shell's pending launch for the sessions page: an Agent to start or
// a session to enter, each with a key of its own so that the same request
// made twice is handled twice.
import { useCallback, useRef, useState } from 'react';
import type { LaunchRequest } from './context';

export interface LaunchRequests {
  launchRequest: LaunchRequest | null;
  setLaunchRequest(r: LaunchRequest | null): void;
  requestLaunch(agentId: string, session?: unknown): void;
}

export function useLaunchRequest(): LaunchRequests {
  const [launchRequest, setLaunchRequest] = useState<LaunchRequest | null>(null);
  const key = useRef(0);
  const requestLaunch = useCallback((agentId: string, session?: unknown) => {
    setLaunchRequest(session === undefined ? { agentId, key: ++key.current } : { agentId, key: ++key.current, session });
  }, []);
  return { launchRequest, setLaunchRequest, requestLaunch };
}
