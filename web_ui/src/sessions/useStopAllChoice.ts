// The stop-all dialog's choice: which Agents (all at first), and how many
// running sessions each has, read from every session when it opens and
// again on request.
import { useCallback, useEffect, useState } from 'react';
import { command } from '../data/commands';
import { readAllSessions } from './sessionList';
import { type SessionAgent, type SessionRecord, sessionErrorText } from './sessionText';

export interface StopAllChoice {
  selected: Set<string>;
  setSelected(ids: Set<string>): void;
  // Every session, or null while unknown.
  sessions: SessionRecord[] | null;
  reading: boolean;
  error: string;
  read(): void;
  runningOf(agentId: string): number;
  runningChosen: number;
}

export function useStopAllChoice(agents: SessionAgent[]): StopAllChoice {
  const [selected, setSelected] = useState<Set<string>>(() => new Set(agents.map((a) => a.id)));
  const [sessions, setSessions] = useState<SessionRecord[] | null>(null);
  const [error, setError] = useState('');
  const [reading, setReading] = useState(false);
  const read = useCallback(() => {
    setReading(true);
    setError('');
    readAllSessions(() => command<unknown>('session_list'))
      .then((all) => setSessions(all))
      .catch((e) => {
        setSessions(null);
        setError(sessionErrorText(e, '读取会话失败，请重试'));
      })
      .finally(() => setReading(false));
  }, []);
  useEffect(() => read(), [read]);
  const runningOf = (id: string) => (sessions ?? []).filter((s) => s.agentId === id && s.status === 'running').length;
  const runningChosen = [...selected].reduce((n, id) => n + runningOf(id), 0);
  return { selected, setSelected, sessions, reading, error, read, runningOf, runningChosen };
}
