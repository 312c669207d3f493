// The external terminal sessions open in: the choices found on this
// machine and the one chosen. Inside the desktop only.
import { useEffect, useState } from 'react';
import { reportUiFailure } from '../data/diagnostics';
import { type TerminalSettings, setTerminalPreference, terminalSettings } from '../data/desktopCommands';
import { messageOr } from '../data/errors';

export interface TerminalChoice {
  terminal: TerminalSettings | null;
  error: string;
  choose(id: string): Promise<void>;
}

export function useTerminalSettings(desktop: boolean): TerminalChoice {
  const [terminal, setTerminal] = useState<TerminalSettings | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!desktop) return;
    terminalSettings()
      .then((t) => setTerminal(t))
      .catch((e) => {
        reportUiFailure('terminal-settings-read', e, { stage: 'settings' });
        setError(messageOr(e, '无法读取终端设置'));
      });
  }, [desktop]);
  const choose = async (id: string) => {
    try {
      setError('');
      setTerminal(await setTerminalPreference(id));
    } catch (e) {
      reportUiFailure('terminal-settings-write', e, { stage: 'settings' });
      setError(messageOr(e, '无法保存终端设置'));
    }
  };
  return { terminal, error, choose };
}
