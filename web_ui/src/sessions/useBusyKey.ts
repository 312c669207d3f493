// The one action the sessions page runs at a time, named by a key
// ("<sessionId>:<action>", "bulk:stop"). The ref answers at once, before
// the state has rendered, so that a second click never starts a second
// action.
import { useRef, useState } from 'react';

export interface BusyKey {
  key: string;
  busy: boolean;
  running(): boolean;
  begin(key: string): void;
  end(): void;
}

export function useBusyKey(): BusyKey {
  const [key, setKey] = useState('');
  const current = useRef('');
  return {
    key,
    busy: key !== '',
    running: () => current.current !== '',
    begin: (k) => {
      current.current = k;
      setKey(k);
    },
    end: () => {
      current.current = '';
      setKey('');
    },
  };
}
