// The native sessions the recovery dialog offers: the Agent's recovery
// index (for binding, in the session's own directory), without those a
// Tavrin session already manages. Read again when the Agent or the
// session changes; `drop` takes one off once it was used.
import { useEffect, useState } from 'react';
import { sessionRecoveryIndex } from '../data/desktopCommands';
import { type Candidate, readCandidates } from './sessionFlow';
import { sessionErrorText } from './sessionText';

export interface RecoveryCandidates {
  // null while the index is read.
  candidates: Candidate[] | null;
  error: string;
  setError(text: string): void;
  drop(nativeSessionId: string): void;
}

export function useRecoveryCandidates(agentId: string, sessionId: string | undefined, workingDirectory: string | null): RecoveryCandidates {
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    setCandidates(null);
    setError('');
    sessionRecoveryIndex(agentId, workingDirectory)
      .then((v) => live && setCandidates(readCandidates(v).filter((c) => c.managed !== true)))
      .catch((e) => {
        if (!live) return;
        setCandidates([]);
        setError(sessionErrorText(e, '读取可恢复会话失败'));
      });
    return () => {
      live = false;
    };
  }, [agentId, sessionId, workingDirectory]);
  return {
    candidates,
    error,
    setError,
    drop: (id) => setCandidates((list) => (list ? list.filter((x) => x.nativeSessionId !== id) : list)),
  };
}
