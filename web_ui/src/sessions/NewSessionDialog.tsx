// The new-session dialog: the Agent step, then the form (working
// directory, optional name, permission profile) with the two ways to open.
import { AgentIcon } from '../agents/AgentIcon';
import { pickWorkingDirectory } from '../data/desktopCommands';
import { type LaunchMode, type NewSessionForm, profilesOf } from './sessionFlow';
import { type SessionAgent, defaultProfileKey } from './sessionText';
import { SessionDialog } from './SessionDialog';

export interface NewSessionDialogProps {
  form: NewSessionForm;
  startable: SessionAgent[];
  runtimes: Record<string, unknown>;
  launching: boolean;
  directoryPending: boolean;
  onChange(form: NewSessionForm): void;
  onClose(): void;
  onLaunch(mode: LaunchMode): void;
}

export function NewSessionDialog(props: NewSessionDialogProps) {
  const { form, startable } = props;
  const agent = startable.find((a) => a.id === form.agentId);
  const profiles = profilesOf(props.runtimes, form.agentId);
  const selected = profiles.some((p) => p.key === form.profile) ? form.profile : defaultProfileKey(profiles);
  const off = props.launching || startable.length === 0;
  if (form.step === 'agent') {
    return (
      <SessionDialog eyebrow="新建会话" title="选择 Agent" onClose={props.onClose}>
        <p className="muted">选择要启动的已安装 Agent</p>
        <div className="sessions-choices">
          {startable.map((a) => (
            <button
              key={a.id}
              type="button"
              className="button sessions-choice"
              onClick={() =>
                props.onChange({
                  ...form,
                  step: 'form',
                  agentId: a.id,
                  profile: form.agentId === a.id ? form.profile : defaultProfileKey(profilesOf(props.runtimes, a.id)),
                })
              }
            >
              <AgentIcon agent={a} size="small" />
              <strong>{a.name}</strong>
              <span className="muted small">{a.publisher || 'Agent'}</span>
            </button>
          ))}
        </div>
        <footer className="dialog__footer">
          <button type="button" className="button" onClick={props.onClose}>
            取消
          </button>
        </footer>
      </SessionDialog>
    );
  }
  return (
    <SessionDialog eyebrow="新建会话" title="启动 Agent" onClose={props.onClose}>
      <p className="muted">{agent?.name || '已安装的 Agent'}</p>
      <label className="field">
        <span>工作目录</span>
        <span className="sessions-dir-pick">
          <input
            className="input"
            placeholder={props.directoryPending && !form.directory ? '正在准备默认工作目录…' : '选择项目文件夹'}
            value={form.directory}
            onChange={(e) => props.onChange({ ...form, directory: e.target.value })}
          />
          <button
            type="button"
            className="button"
            onClick={() =>
              void pickWorkingDirectory(form.directory || null)
                .then((p) => p && props.onChange({ ...form, directory: p }))
                .catch(() => {})
            }
          >
            选择
          </button>
        </span>
      </label>
      <label className="field">
        <span>
          会话名称 <span className="muted small">可不填写</span>
        </span>
        <input className="input" placeholder="例如：项目开发" maxLength={120} value={form.name} onChange={(e) => props.onChange({ ...form, name: e.target.value })} />
      </label>
      <fieldset className="field" role="radiogroup" aria-label="Agent 权限范围">
        <legend>权限范围</legend>
        {profiles.map((p) => (
          <label key={p.key} className="sessions-radio">
            <input type="radio" name="permission" checked={selected === p.key} onChange={() => props.onChange({ ...form, profile: p.key })} /> {p.label}
          </label>
        ))}
      </fieldset>
      {form.error && <div className="warning">{form.error}</div>}
      <footer className="dialog__footer">
        <button type="button" className="button" onClick={props.onClose}>
          取消
        </button>
        <button type="button" className="button button--primary" disabled={off} onClick={() => props.onLaunch('app')}>
          {props.launching ? '正在启动…' : '在应用内打开'}
        </button>
        <button type="button" className="button" disabled={off} onClick={() => props.onLaunch('window')}>
          单独窗口打开
        </button>
      </footer>
    </SessionDialog>
  );
}
