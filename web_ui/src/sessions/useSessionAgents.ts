// The Agents as the sessions page sees them: which may start, import or
// be stopped together, their runtime records and names.
import { useCallback, useMemo } from 'react';
import { BUILTIN_AGENTS, useAgentCatalog } from '../agents/catalog';
import { type AgentSnapshotLike, type SessionAgent, commandLineAgents, importableAgents, startableAgents } from './sessionText';

export interface SessionAgents {
  agents: SessionAgent[];
  snapshots: Record<string, AgentSnapshotLike>;
  loading: boolean;
  // Each Agent's view carries its runtime record (permission profiles).
  runtimes: Record<string, unknown>;
  startable: SessionAgent[];
  importable: SessionAgent[];
  commandLine: SessionAgent[];
  nameOf(id: string | undefined): string;
}

export function useSessionAgents(): SessionAgents {
  const catalog = useAgentCatalog();
  const { catalog: agents, loading } = catalog;
  const snapshots: Record<string, AgentSnapshotLike> = catalog.snapshots;
  const runtimes = useMemo(() => Object.fromEntries(agents.map((a) => [a.id, a])) as Record<string, unknown>, [agents]);
  const startable = useMemo(() => startableAgents(agents, snapshots), [agents, snapshots]);
  const importable = useMemo(() => importableAgents(startable), [startable]);
  const commandLine = useMemo(() => commandLineAgents(agents), [agents]);
  // An Agent the catalog does not list (there may be no catalog at all) is
  // still known by its built-in name.
  const nameOf = useCallback(
    (id: string | undefined) => agents.find((a) => a.id === id)?.name ?? BUILTIN_AGENTS.find((b) => b.id === id)?.name ?? id ?? '',
    [agents],
  );
  return { agents, snapshots, loading, runtimes, startable, importable, commandLine, nameOf };
}
