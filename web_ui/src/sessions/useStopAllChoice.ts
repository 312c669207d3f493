// The stop-all dialog's choice: which Agents (all at first), and how many
// running sessions each has, read from every session when it opens and
// again on request. Sessions of an Agent the catalog does not list (there
// may be no catalog at all) run all the same: their Agent is offered too.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { command } from '../data/commands';
import { readAllSessions } from './sessionList';
import { type SessionAgent, type SessionRecord, sessionErrorText } from './sessionText';

export interface StopAllChoice {
  // The Agents to choose from.
  agents: SessionAgent[];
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

export function useStopAllChoice(known: SessionAgent[], nameOf: (id: string) => string): StopAllChoice {
  // What the user unticked: an Agent that turns up with the read is chosen.
  const [unticked, setUnticked] = useState<Set<string>>(() => new Set());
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
  const agents = useMemo(() => {
    const ids = new Set(known.map((a) => a.id));
    const more: SessionAgent[] = [];
    for (const s of sessions ?? []) {
      const id = s.agentId ?? '';
      if (s.status !== 'running' || id === '' || ids.has(id)) continue;
      ids.add(id);
      more.push({ id, name: nameOf(id) });
    }
    return [...known, ...more];
  }, [known, sessions, nameOf]);
  const selected = useMemo(() => new Set(agents.map((a) => a.id).filter((id) => !unticked.has(id))), [agents, unticked]);
  const setSelected = (ids: Set<string>) => setUnticked(new Set(agents.map((a) => a.id).filter((id) => !ids.has(id))));
  const runningOf = (id: string) => (sessions ?? []).filter((s) => s.agentId === id && s.status === 'running').length;
  const runningChosen = [...selected].reduce((n, id) => n + runningOf(id), 0);
  return { agents, selected, setSelected, sessions, reading, error, read, runningOf, runningChosen };
}
