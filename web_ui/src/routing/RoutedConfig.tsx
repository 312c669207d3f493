// The routed mode of the model dialog: the category, its channels in
// order (following the available ones, or a manual choice that can be
// reordered and added to), and the apply.
import { CategoryTabs } from './CategoryTabs';
import { ChannelCard } from './ChannelCard';
import type { RoutedActions } from './routedActions';
import type { ModelConfig } from './useModelConfig';

export interface RoutedConfigProps {
  config: ModelConfig;
  actions: RoutedActions;
}

export function RoutedConfig({ config, actions }: RoutedConfigProps) {
  const { category, categories, plan, selected, addable, busy } = config;
  if (!category || !config.categoryShown || !plan) return <p className="muted">当前 Agent 没有可用的模型分类</p>;
  const description = categories.find((c) => c.key === category)?.description;
  const manual = plan.selectionMode === 'manual';
  return (
    <>
      <CategoryTabs categories={categories} current={category} disabled={busy} onChoose={config.setCategory} />
      <p className="muted small">API渠道从上到下故障自动切换，如需自定义顺序或指定渠道，请点击自定义按钮</p>
      {description && <p className="muted small">{description}</p>}
      <div className="config-section__head">
        <span>
          已选择渠道 <small className="muted">按顺序优先使用</small>
        </span>
        <button type="button" className="button" disabled={busy} onClick={actions.toggleSelection}>
          {manual ? '自动跟随' : '自定义'}
        </button>
      </div>
      <div className="channel-list">
        {selected.length === 0 && <p className="muted small">{manual ? '从下方添加平台渠道' : '暂无可用渠道'}</p>}
        {selected.map((c, i) => (
          <ChannelCard
            key={c.id}
            channel={c}
            actions={
              manual ? (
                <>
                  <button type="button" className="button button--small" disabled={busy || i === 0} onClick={() => actions.move(i, -1)}>
                    上移
                  </button>
                  <button type="button" className="button button--small" disabled={busy || i === selected.length - 1} onClick={() => actions.move(i, 1)}>
                    下移
                  </button>
                  <button type="button" className="button button--small" disabled={busy} onClick={() => actions.remove(i)}>
                    移除
                  </button>
                </>
              ) : null
            }
          />
        ))}
      </div>
      {manual && (
        <>
          <div className="config-section__head">
            <span>可添加渠道</span>
          </div>
          <div className="channel-list">
            {addable.length === 0 && <p className="muted small">暂无其他渠道</p>}
            {addable.map((c) => (
              <ChannelCard
                key={c.id}
                channel={c}
                actions={
                  <button type="button" className="button button--small" disabled={busy} onClick={() => actions.add(c)}>
                    添加
                  </button>
                }
                onCard={busy ? undefined : () => actions.add(c)}
              />
            ))}
          </div>
        </>
      )}
      <div className="dialog__actions">
        <button
          type="button"
          className="button button--primary"
          disabled={busy || config.loading || !category || selected.length === 0}
          onClick={() => void actions.apply()}
        >
          应用配置
        </button>
      </div>
    </>
  );
}
