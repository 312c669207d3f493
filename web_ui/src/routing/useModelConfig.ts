// The model dialog's state: the routing snapshot (read at once, then again
// after the model types and the subscription catalog were refreshed, and
// whenever the subscription cache changes), the mode the first snapshot
// chooses and the category the first that offers one chooses, the routed
// plan's unsaved edits, the own-API form, the work under way and what it
// says, and the closing prompts.
import { type Dispatch, type SetStateAction, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { refreshSubscriptionCatalog } from '../account/subscription';
import { SUBSCRIPTION_CACHE_CHANGED } from '../data/desktopCommands';
import { textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { type DirectForm, directCategories, savedForm } from './directForm';
import {
  type Candidate,
  type ModelType,
  type Plan,
  type RoutingSnapshot,
  activePlan,
  addableChannels,
  agentProtocol,
  directPlan,
  refreshModelTypes,
  routingSnapshot,
  selectedChannels,
  shownCategories,
  workingPlan,
} from './routing';

export interface ConfigAgent {
  id: string;
  name?: string;
  supportedModelTypes?: string[];
  capabilities?: { runtimeMode?: string } | null;
}

export type ConfigMode = 'routed' | 'direct';

export interface RestartPromptState {
  open: boolean;
  error: string;
  busy: boolean;
}

export interface ModelConfig {
  agent: ConfigAgent;
  agentId: string;
  installedVersion: string;
  name: string;
  protocol: string;
  snapshot: RoutingSnapshot | null;
  loading: boolean;
  error: string;
  setError(text: string): void;
  status: string;
  setStatus(text: string): void;
  busy: boolean;
  setBusy(busy: boolean): void;
  mode: ConfigMode;
  setMode(mode: ConfigMode): void;
  category: string;
  setCategory(key: string): void;
  edits: Record<string, Plan>;
  setEdits: Dispatch<SetStateAction<Record<string, Plan>>>;
  // A routed plan's edit, kept per category until applied.
  edit(plan: Plan): void;
  // The manual choice a switch to "follow" put aside, per category.
  manualMemory: Record<string, Candidate[]>;
  setManualMemory: Dispatch<SetStateAction<Record<string, Candidate[]>>>;
  form: DirectForm;
  setForm: Dispatch<SetStateAction<DirectForm>>;
  confirmClose: boolean;
  setConfirmClose(open: boolean): void;
  restart: RestartPromptState;
  setRestart: Dispatch<SetStateAction<RestartPromptState>>;
  // Derived from the above.
  categories: ModelType[];
  directCategories: ModelType[];
  categoryShown: boolean;
  plan: Plan | null;
  selected: Candidate[];
  addable: Candidate[];
  savedDirectPlan: Plan | undefined;
  saved: Candidate | undefined;
  directActive: boolean;
  unsaved: boolean;
}

export function useModelConfig(agent: ConfigAgent, agentId: string, installedVersion: string): ModelConfig {
  const [snapshot, setSnapshot] = useState<RoutingSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<ConfigMode>('routed');
  const [category, setCategory] = useState('');
  const [edits, setEdits] = useState<Record<string, Plan>>({});
  const [manualMemory, setManualMemory] = useState<Record<string, Candidate[]>>({});
  const [form, setForm] = useState<DirectForm>(savedForm(undefined, undefined));
  const [confirmClose, setConfirmClose] = useState(false);
  const [restart, setRestart] = useState<RestartPromptState>({ open: false, error: '', busy: false });
  const firstSnapshot = useRef(true);

  // The first snapshot chooses the mode and the saved form. The category is
  // chosen by the first snapshot that offers one: at a first start the
  // daemon learns the model types only from the dialog's own refresh.
  const applySnapshot = useCallback(
    (s: RoutingSnapshot) => {
      setSnapshot(s);
      const active = activePlan(s, agentId);
      const direct = active?.connectionMode === 'direct';
      const firstShown = shownCategories(s.modelTypes, agent.supportedModelTypes ?? [])[0]?.key ?? '';
      setCategory((chosen) => chosen || (direct ? active?.directModelType : active?.modelType) || firstShown);
      if (!firstSnapshot.current) return;
      firstSnapshot.current = false;
      setMode(direct ? 'direct' : 'routed');
      const dp = directPlan(s, agentId);
      setForm(savedForm(dp?.candidates?.[0], dp));
    },
    [agentId, agent.supportedModelTypes],
  );

  const readSnapshot = useCallback(async () => {
    try {
      applySnapshot(await routingSnapshot());
      setError('');
    } catch (e) {
      setError(textOf(e));
    }
  }, [applySnapshot]);

  useEffect(() => {
    let live = true;
    void (async () => {
      await readSnapshot();
      if (live) setLoading(false);
      await Promise.allSettled([refreshModelTypes(), refreshSubscriptionCatalog(platformApiUrl())]);
      if (live) await readSnapshot();
    })();
    const onChange = () => void readSnapshot();
    window.addEventListener(SUBSCRIPTION_CACHE_CHANGED, onChange);
    return () => {
      live = false;
      window.removeEventListener(SUBSCRIPTION_CACHE_CHANGED, onChange);
    };
  }, [readSnapshot]);

  const categories = useMemo(
    () => (snapshot ? shownCategories(snapshot.modelTypes, agent.supportedModelTypes ?? []) : []),
    [snapshot, agent.supportedModelTypes],
  );
  const plan = snapshot && category ? workingPlan(snapshot, agentId, category, edits[category]) : null;
  const savedDirectPlan = snapshot ? directPlan(snapshot, agentId) : undefined;

  return {
    agent,
    agentId,
    installedVersion,
    name: agent.name || agentId,
    protocol: agentProtocol(agentId),
    snapshot,
    loading,
    error,
    setError,
    status,
    setStatus,
    busy,
    setBusy,
    mode,
    setMode,
    category,
    setCategory,
    edits,
    setEdits,
    edit: (next) => setEdits((e) => ({ ...e, [next.modelType]: next })),
    manualMemory,
    setManualMemory,
    form,
    setForm,
    confirmClose,
    setConfirmClose,
    restart,
    setRestart,
    categories,
    directCategories: directCategories(agentId, categories),
    categoryShown: categories.some((c) => c.key === category),
    plan,
    selected: snapshot && plan ? selectedChannels(snapshot, plan) : [],
    addable: snapshot && plan ? addableChannels(snapshot, plan) : [],
    savedDirectPlan,
    saved: savedDirectPlan?.candidates?.[0],
    directActive: !!snapshot && activePlan(snapshot, agentId)?.connectionMode === 'direct',
    unsaved: Object.keys(edits).length > 0 || form.changed,
  };
}
