// The own-API form of the model dialog, apart from React: how it opens
// from a saved API, when it may verify, the Claude tiers it shows and the
// plan it applies.
import { isRecord } from '../data/errors';
import { type Candidate, type ClaudeTiers, type ModelType, type Plan, claudeTiersFor, isClaudeAgent } from './routing';

// Marks a configuration script that knows the direct connection.
export const DIRECT_MARKER = 'TAVRIN_DIRECT_API_V1';

export interface DirectForm {
  editing: boolean;
  baseUrl: string;
  apiKey: string;
  verified: Candidate | null;
  defaultModel: string;
  tiers: ClaudeTiers | null;
  changed: boolean;
}

// The form for a saved API (its summary, the key not shown), else empty.
export function savedForm(saved: Candidate | undefined, plan: Plan | undefined): DirectForm {
  if (!saved) return { editing: true, baseUrl: '', apiKey: '', verified: null, defaultModel: '', tiers: null, changed: false };
  const main = plan?.mainModel || saved.verifiedModel || saved.models?.[0] || '';
  const tiers = plan?.claudeTiers && isRecord(plan.claudeTiers) ? plan.claudeTiers : claudeTiersFor(saved.models ?? [], main);
  return { editing: false, baseUrl: saved.baseUrl ?? '', apiKey: '', verified: saved, defaultModel: main, tiers, changed: false };
}

// The Claude tiers chosen, else those that follow from the default model.
export function formTiers(form: DirectForm): ClaudeTiers {
  return form.tiers ?? claudeTiersFor(form.verified?.models ?? [], form.defaultModel);
}

// An address and a key to try: typed, or kept for the same address.
export function canVerify(form: DirectForm, saved: Candidate | undefined): boolean {
  const baseUrl = form.baseUrl.trim();
  return baseUrl !== '' && (form.apiKey !== '' || !!form.verified?.hasKey || (!!saved?.hasKey && baseUrl === (saved.baseUrl ?? '')));
}

// The categories the own API may serve: Claude Desktop speaks Anthropic only.
export function directCategories(agentId: string, categories: ModelType[]): ModelType[] {
  return agentId === 'claude-desktop' ? categories.filter((c) => c.key === 'anthropic') : categories;
}

// The plan that points the Agent straight at the verified API.
export function directApplyPlan(
  agentId: string,
  category: string,
  categoryName: string,
  form: DirectForm,
  candidate: Candidate,
  script: { script: string; interpreter: string },
): Plan {
  return {
    agentId,
    modelType: 'direct',
    connectionMode: 'direct',
    directModelType: category,
    mainModel: form.defaultModel,
    ...(isClaudeAgent(agentId) ? { claudeTiers: form.tiers ?? claudeTiersFor(candidate.models ?? [], form.defaultModel) } : {}),
    selectionMode: 'manual',
    candidates: [candidate],
    mappings: [],
    categoryName,
    revision: '',
    script: script.script,
    interpreter: script.interpreter,
  };
}
