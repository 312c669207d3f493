// Starting the desktop at log-in: shown only where the desktop program
// supports it (it answers unsupported on this platform).
import { useEffect, useState } from 'react';
import { autoStartSettings, setAutoStartEnabled } from '../data/desktopCommands';
import { textOf } from '../data/errors';

export interface AutoStart {
  state: { supported: boolean; enabled: boolean } | null;
  error: string;
  change(enabled: boolean): Promise<void>;
}

export function useAutoStart(desktop: boolean): AutoStart {
  const [state, setState] = useState<{ supported: boolean; enabled: boolean } | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!desktop) return;
    autoStartSettings()
      .then((a) => setState(a))
      .catch(() => setState(null));
  }, [desktop]);
  const change = async (enabled: boolean) => {
    setError('');
    try {
      await setAutoStartEnabled(enabled);
      setState((a) => (a ? { ...a, enabled } : a));
    } catch (e) {
      setError(textOf(e));
    }
  };
  return { state, error, change };
}
