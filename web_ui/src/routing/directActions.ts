// The own API: verifying an address and key (or the saved key again for an
// unchanged address), and applying the direct connection.
import { textOf } from '../data/errors';
import { DIRECT_MARKER, type DirectForm, directApplyPlan } from './directForm';
import { type Candidate, applyPlan, claudeTiersFor, configScript, defaultModelAfterVerify, refreshCandidate, verifyOwnApi } from './routing';
import type { ModelConfig } from './useModelConfig';

export interface DirectActions {
  // A typed change; the verification no longer holds.
  change(patch: Partial<DirectForm>): void;
  verify(): Promise<void>;
  apply(): Promise<void>;
}

export function directActions(config: ModelConfig, afterApply: (notices?: string[]) => Promise<void>): DirectActions {
  const { form, setForm, agentId } = config;
  const known = form.verified ?? config.saved;
  const addressUnchanged = !!known && form.baseUrl.trim() === (known.baseUrl ?? '');
  return {
    change: (patch) => setForm((f) => ({ ...f, ...patch, verified: null, changed: true })),
    verify: async () => {
      config.setBusy(true);
      config.setError('');
      config.setStatus('正在读取模型并验证协议…');
      try {
        let answer: Candidate;
        if (form.apiKey === '' && known && addressUnchanged) {
          const p = config.savedDirectPlan ?? { agentId, modelType: 'direct' };
          answer = await refreshCandidate({ agentId: p.agentId, modelType: p.modelType }, known.id);
        } else {
          answer = await verifyOwnApi(agentId, form.baseUrl.trim(), form.apiKey, config.protocol);
        }
        const models = answer.models ?? [];
        const main = defaultModelAfterVerify(form.defaultModel, answer);
        setForm((f) => ({ ...f, verified: answer, apiKey: '', defaultModel: main, tiers: claudeTiersFor(models, main) }));
        config.setStatus(`协议验证通过，测试模型：${answer.verifiedModel ?? main}`);
      } catch (e) {
        setForm((f) => ({ ...f, verified: null }));
        config.setStatus('');
        config.setError(textOf(e));
      } finally {
        config.setBusy(false);
      }
    },
    apply: async () => {
      const candidate = form.verified;
      const { category } = config;
      if (!candidate || !category || !form.defaultModel) return;
      config.setBusy(true);
      config.setError('');
      config.setStatus('正在应用配置…');
      try {
        const script = await configScript(agentId, config.installedVersion, category);
        if (!script.script.includes(DIRECT_MARKER)) throw new Error('配置脚本尚未更新，请刷新后重试');
        const type = config.categories.find((c) => c.key === category);
        const notices = await applyPlan(directApplyPlan(agentId, category, type?.displayName || category, form, candidate, script));
        setForm((f) => ({ ...f, changed: false }));
        await afterApply(notices);
      } catch (e) {
        config.setError(textOf(e));
      } finally {
        config.setStatus('');
        config.setBusy(false);
      }
    },
  };
}
