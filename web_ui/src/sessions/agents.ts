// The Agents the sessions page offers: the platform's catalog and what the
// desktop's detection knows of each (`agent_snapshots`).
import { useEffect, useState } from 'react';
import { agentCatalog } from '../account/agentCatalog';
import { isDesktop } from '../bridge';
import { isRecord } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { stateRead } from '../data/state';
import type { AgentSnapshotLike, SessionAgent } from './sessionText';

export interface SessionAgents {
  agents: SessionAgent[];
  snapshots: Record<string, AgentSnapshotLike>;
  runtimes: Record<string, unknown>;
}

export function readCatalogAgent(raw: Record<string, unknown>): SessionAgent | null {
  const id = typeof raw.agentId === 'string' ? raw.agentId : typeof raw.id === 'string' ? raw.id : '';
  if (!id) return null;
  const name = typeof raw.displayName === 'string' && raw.displayName.trim() ? raw.displayName.trim() : typeof raw.name === 'string' ? raw.name : id;
  return {
    id,
    name,
    publisher: typeof raw.publisher === 'string' ? raw.publisher : undefined,
    capabilities: isRecord(raw.capabilities) ? raw.capabilities : null,
    iconUrl: typeof raw.iconUrl === 'string' ? raw.iconUrl : undefined,
  };
}

export function readSnapshots(value: unknown): Record<string, AgentSnapshotLike> {
  const items = isRecord(value) && Array.isArray(value.items) ? value.items : Array.isArray(value) ? value : [];
  const out: Record<string, AgentSnapshotLike> = {};
  for (const s of items) if (isRecord(s) && typeof s.id === 'string') out[s.id] = s as AgentSnapshotLike;
  return out;
}

// The runtime record's permission profiles, wherever the catalog entry
// carries them.
export function profilesSource(entry: Record<string, unknown> | undefined): unknown {
  if (!entry) return undefined;
  if (entry.permissionProfiles !== undefined) return entry.permissionProfiles;
  const runtime = isRecord(entry.runtime) ? entry.runtime : isRecord(entry.config) && isRecord(entry.config.runtime) ? entry.config.runtime : null;
  return runtime?.permissionProfiles;
}

export function useSessionAgents(): SessionAgents {
  const [value, setValue] = useState<SessionAgents>({ agents: [], snapshots: {}, runtimes: {} });
  useEffect(() => {
    let live = true;
    void (async () => {
      const [catalog, snaps] = await Promise.all([
        agentCatalog(platformApiUrl()).catch(() => [] as Record<string, unknown>[]),
        isDesktop() ? stateRead('agent_snapshots').catch(() => null) : Promise.resolve(null),
      ]);
      if (!live) return;
      const runtimes: Record<string, unknown> = {};
      const agents: SessionAgent[] = [];
      for (const raw of catalog) {
        const a = readCatalogAgent(raw);
        if (!a) continue;
        agents.push(a);
        runtimes[a.id] = raw;
      }
      setValue({ agents, snapshots: readSnapshots(snaps), runtimes });
    })();
    return () => {
      live = false;
    };
  }, []);
  return value;
}
