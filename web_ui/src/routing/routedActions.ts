// The routed plan of one category: following the available channels or a
// manual, ordered choice of them, and applying it. Platform channels
// without a key get their group key first when the device is ready.
import { refreshSubscriptionCatalog, subscriptionGroupKey, subscriptionSummary } from '../account/subscription';
import { reportUiFailure } from '../data/diagnostics';
import { currentDeviceId } from '../data/deviceId';
import { isRecord, textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { type Candidate, type Plan, applyPlan, configScript, routingSnapshot } from './routing';
import type { ModelConfig } from './useModelConfig';

export interface RoutedActions {
  toggleSelection(): void;
  move(index: number, by: number): void;
  remove(index: number): void;
  add(c: Candidate): void;
  apply(): Promise<void>;
}

// Platform channels of the plan without a key get their group's key.
async function fetchGroupKeys(next: Plan): Promise<void> {
  const address = platformApiUrl();
  await refreshSubscriptionCatalog(address);
  const summary = await subscriptionSummary(address, currentDeviceId(), false);
  if (!isRecord(summary) || summary.deviceReady !== true) return;
  const fresh = await routingSnapshot();
  const pool = next.selectionMode === 'follow' ? (fresh.available[next.modelType] ?? []) : next.candidates;
  await Promise.allSettled(
    pool.filter((c) => c.source === 'platform' && !c.hasKey && c.groupId).map((c) => subscriptionGroupKey(address, c.groupId as string)),
  );
  await refreshSubscriptionCatalog(address);
}

export function routedActions(config: ModelConfig, afterApply: (notices?: string[]) => Promise<void>): RoutedActions {
  const { plan, snapshot, selected, agentId } = config;
  return {
    toggleSelection: () => {
      if (!plan || !snapshot) return;
      if (plan.selectionMode === 'follow') {
        const restored = config.manualMemory[plan.modelType] ?? selected;
        config.edit({ ...plan, selectionMode: 'manual', candidates: restored });
      } else {
        config.setManualMemory((m) => ({ ...m, [plan.modelType]: plan.candidates }));
        config.edit({ ...plan, selectionMode: 'follow', candidates: snapshot.available[plan.modelType] ?? [] });
      }
    },
    move: (i, by) => {
      if (!plan) return;
      const list = [...plan.candidates];
      const [c] = list.splice(i, 1);
      list.splice(i + by, 0, c);
      config.edit({ ...plan, candidates: list });
    },
    remove: (i) => {
      if (plan) config.edit({ ...plan, candidates: plan.candidates.filter((_, j) => j !== i) });
    },
    add: (c) => {
      if (plan) config.edit({ ...plan, candidates: [...plan.candidates, { ...c, protocol: config.protocol }] });
    },
    apply: async () => {
      if (!plan || !snapshot) return;
      config.setBusy(true);
      config.setError('');
      config.setStatus('正在准备配置…');
      try {
        const next: Plan = { ...plan, candidates: selected, mappings: [], revision: '' };
        if (next.candidates.some((c) => c.source === 'platform')) await fetchGroupKeys(next);
        const { script, interpreter } = await configScript(agentId, config.installedVersion, next.modelType);
        config.setStatus('正在应用配置…');
        const notices = await applyPlan({ ...next, script, interpreter });
        await afterApply(notices);
        void refreshSubscriptionCatalog(platformApiUrl()).catch((e) =>
          reportUiFailure('routing-credentials-refresh', e, { stage: 'routing', agentId }),
        );
      } catch (e) {
        config.setError(textOf(e));
      } finally {
        config.setStatus('');
        config.setBusy(false);
      }
    },
  };
}
