// Browser tests only (built into the test copy of the interface): the model
// configuration dialog on a page of its own, for an Agent named in the
// query (?agent=, types= comma list, version=, runtime=). What the dialog
// hands back is kept in window.__harness.
import { StrictMode, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { restoreSession } from '../account/session';
import { installLoopbackBridge } from '../bridge';
import { loadDeviceIdentity } from '../data/device';
import { ModelConfigDialog } from '../routing/ModelConfigDialog';
import '../styles.css';

declare global {
  interface Window {
    __harness?: { ready: boolean; saved: string[]; closed: number };
  }
}

installLoopbackBridge();
const q = new URLSearchParams(window.location.search);
const state = { ready: false, saved: [] as string[], closed: 0 };
window.__harness = state;

function Harness() {
  const [open, setOpen] = useState(true);
  const agentId = q.get('agent') ?? 'aider';
  if (!open) return null;
  return (
    <ModelConfigDialog
      agent={{
        id: agentId,
        name: q.get('name') ?? agentId,
        supportedModelTypes: (q.get('types') ?? '').split(',').filter(Boolean),
        capabilities: { runtimeMode: q.get('runtime') ?? 'cli' },
      }}
      agentId={agentId}
      installedVersion={q.get('version') ?? '1.0.0'}
      onClose={() => {
        state.closed++;
        setOpen(false);
      }}
      onSaved={(id) => {
        state.saved.push(id);
      }}
    />
  );
}

void (async () => {
  await loadDeviceIdentity();
  await restoreSession();
  state.ready = true;
  const root = document.getElementById('root');
  if (root)
    createRoot(root).render(
      <StrictMode>
        <Harness />
      </StrictMode>,
    );
})();
