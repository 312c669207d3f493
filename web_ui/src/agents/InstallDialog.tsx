// The install dialog: the preflight of the Agent, then the confirmation
// that submits the install task.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { agentPreflight } from '../data/desktopCommands';
import { reportDiagnostic } from '../data/diagnostics';
import { errorText, messageOr } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { Dialog } from '../ui/Dialog';
import { ErrorAlert } from '../ui/ErrorAlert';
import { type Preflight, preflightDetail, runtimeToolsText } from './workbench';

export interface InstallDialogProps {
  agentId: string;
  agentName: string;
  onConfirm(): Promise<void>;
  onClose(): void;
  onStop?: () => void;
  busy: boolean;
  stopping: boolean;
  progress?: string;
}

export function InstallDialog({ agentId, agentName, onConfirm, onClose, onStop, busy, stopping, progress }: InstallDialogProps) {
  const [preflight, setPreflight] = useState<Preflight | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    let stale = false;
    setLoading(true);
    setError('');
    setPreflight(null);
    agentPreflight(agentId)
      .then((p) => {
        if (!stale) setPreflight((p ?? {}) as Preflight);
      })
      .catch((e) => {
        if (stale) return;
        void reportDiagnostic(platformApiUrl(), {
          operation: 'agent-preflight', errorClass: 'preflight_failed', errorStage: 'environment',
          errorMessage: '无法完成安装预检', agentId, detail: errorText(e),
        });
        setError(messageOr(e, '无法完成安装预检，请重试'));
      })
      .finally(() => {
        if (!stale) setLoading(false);
      });
    return () => {
      stale = true;
    };
  }, [agentId]);

  const confirm = async () => {
    setConfirming(true);
    setError('');
    try {
      await onConfirm();
    } catch (e) {
      void reportDiagnostic(platformApiUrl(), {
        operation: 'agent-install-confirm', errorClass: 'install_start_failed', errorStage: 'submit',
        errorMessage: '提交安装任务失败', agentId, detail: errorText(e),
      });
      setError(messageOr(e, '安装失败，请稍后重试'));
    } finally {
      setConfirming(false);
    }
  };

  const conflicts = preflight?.conflicts ?? [];
  const title = loading
    ? '正在检查本机环境'
    : busy
      ? '正在运行安装流程'
      : error && !preflight
        ? '安装预检失败'
        : conflicts.length > 0 || preflight?.diskCompatible === false
          ? '已发现需要注意的情况'
          : '本机环境已准备';
  const detail = loading ? '' : busy && progress ? progress : preflight ? preflightDetail(preflight) : '';
  const tools = preflight ? runtimeToolsText(preflight) : '';

  return (
    <Dialog className="dialog install-dialog" label={`准备安装 ${agentName}`} closable={!busy} onClose={onClose}>
      <div className="dialog__head">
        <div className="dialog__heading">
          <div className="eyebrow">安装 Agent</div>
          <h2 className="dialog__title">准备安装 {agentName}</h2>
          <p className="muted small">安装任务会在后台运行，你可以随时停止。</p>
        </div>
        <button type="button" className="icon-button" aria-label="关闭" title="关闭" disabled={busy} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <div className="install-check">
        <div className="install-check__title">{title}</div>
        {detail && <div className="muted small">{detail}</div>}
        {conflicts.slice(0, 4).map((c, i) => (
          <div key={i} className="warning small">
            {c.message}
          </div>
        ))}
        {tools && (
          <div className="install-check__tools">
            <div className="small">运行所需组件</div>
            <div className="muted small">{tools}</div>
          </div>
        )}
      </div>
      <ErrorAlert text={error} />
      <div className="dialog__actions">
        {busy ? (
          <>
            <button type="button" className="button button--primary" disabled>
              正在安装…
            </button>
            <button type="button" className="button" disabled={!onStop || confirming || stopping} onClick={onStop}>
              {stopping ? '正在停止…' : '停止安装'}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="button" disabled={loading || confirming} onClick={onClose}>
              取消
            </button>
            <button
              type="button"
              className="button button--primary"
              disabled={!preflight || !!error || loading || confirming}
              onClick={() => void confirm()}
            >
              继续安装
            </button>
          </>
        )}
      </div>
    </Dialog>
  );
}
