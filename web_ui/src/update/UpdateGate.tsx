import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { Download, RefreshCw, X } from 'lucide-react';
import { isDesktop } from '../bridge';
import {
  type DesktopUpdateInfo,
  type DownloadProgress,
  desktopDownloadUpdate,
  desktopInstallUpdate,
  desktopUpdateInfo,
} from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { DialogBox } from '../ui/Dialog';
import { type UpdateDecision, type UpdatePolicy, decideUpdate, fetchUpdatePolicy } from './policy';

const CHECK_PERIOD_MS = 5 * 60 * 1000;

// What the Agents page gets while an optional update is available.
export interface UpdateOffer {
  targetVersion: string;
  open(): void;
}

const UpdateOfferContext = createContext<UpdateOffer | null>(null);

export function useUpdateOffer(): UpdateOffer | null {
  return useContext(UpdateOfferContext);
}

// The small entry the Agents page shows for an optional update.
export function UpdateEntry() {
  const offer = useUpdateOffer();
  if (!offer) return null;
  return (
    <button
      type="button"
      className="update-entry"
      title={`发现新版本 ${offer.targetVersion}，点击检查并查看更新`}
      onClick={offer.open}
    >
      新版本 {offer.targetVersion}
    </button>
  );
}

function decide(info: DesktopUpdateInfo | null, policy: UpdatePolicy | null): UpdateDecision | null {
  if (!info || !policy) return null;
  try {
    return decideUpdate(info, policy);
  } catch {
    return null;
  }
}

export function progressText(p: DownloadProgress | null): string {
  const mb = ((p?.downloadedBytes ?? 0) / 1048576).toFixed(1);
  let text = `正在下载 ${mb} MB`;
  if (p && p.totalBytes > 0) text += ` · ${Math.min(100, Math.round((p.downloadedBytes / p.totalBytes) * 100))}%`;
  return text;
}

export function UpdateGate({ children }: { children: ReactNode }) {
  const [info, setInfo] = useState<DesktopUpdateInfo | null>(null);
  const [policy, setPolicy] = useState<UpdatePolicy | null>(null);
  const [error, setError] = useState('');
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [reusing, setReusing] = useState(false);
  const [optionalOpen, setOptionalOpen] = useState(false);
  const downloaded = useRef<{ path: string; version: string } | null>(null);

  const check = useCallback(async (requested: boolean) => {
    try {
      const i = await desktopUpdateInfo();
      const p = await fetchUpdatePolicy(platformApiUrl());
      setInfo(i);
      setPolicy(p);
      if (requested) setError('');
    } catch (e) {
      if (requested) setError(textOf(e));
      else reportUiFailure('desktop-update-policy', e, { stage: 'update' });
    }
  }, []);

  useEffect(() => {
    if (!isDesktop()) return;
    void check(false);
    const timer = setInterval(() => void check(false), CHECK_PERIOD_MS);
    const onFocus = () => void check(false);
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [check]);

  const decision = decide(info, policy);
  const required = decision?.required ?? false;
  const available = !required && (decision?.available ?? false);
  const screenOpen = required || (available && optionalOpen);

  const openOptional = useCallback(() => {
    setOptionalOpen(true);
    void check(true);
  }, [check]);

  const install = async () => {
    if (!decision) return;
    setError('');
    setInstalling(true);
    try {
      let path = downloaded.current?.version === decision.target ? downloaded.current.path : null;
      setReusing(path !== null);
      if (!path) {
        setProgress(null);
        path = await desktopDownloadUpdate(decision.urls, decision.target, setProgress);
        downloaded.current = { path, version: decision.target };
      }
      await desktopInstallUpdate(path);
    } catch (e) {
      reportUiFailure('desktop-update-install', e, { stage: 'update' });
      setError(textOf(e));
    } finally {
      setInstalling(false);
    }
  };

  // The required screen cannot be closed; the optional one closes on
  // Escape unless an install runs.
  const escape = () => {
    if (!required && !installing) setOptionalOpen(false);
  };

  const screen =
    screenOpen && decision && info ? (
      <DialogBox className="update-screen" labelledBy="update-title" onEscape={escape}>
        <div className="update-card">
          {!required && (
            <button
              type="button"
              className="icon-button update-card__close"
              title="关闭更新"
              aria-label="关闭更新"
              disabled={installing}
              onClick={() => setOptionalOpen(false)}
            >
              <X size={16} />
            </button>
          )}
          <img src="/tavrin-logo.svg" alt="" className="update-card__logo" />
          <h1 id="update-title">{required ? '需要更新 Tavrin' : '发现新版本'}</h1>
          <p className="update-card__message">
            {policy?.message || (required ? '当前版本已停止使用，请更新后继续。' : '新版本已发布，可以下载并安装更新。')}
          </p>
          <p className="update-card__versions mono">
            当前版本 {info.version} → {decision.target}
          </p>
          {installing && (
            <div className="update-progress">
              {reusing ? (
                <div>正在开启安装程序…</div>
              ) : (
                <>
                  <div>{progressText(progress)}</div>
                  <div className="progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100}
                    aria-valuenow={progress && progress.totalBytes > 0 ? Math.min(100, Math.round((progress.downloadedBytes / progress.totalBytes) * 100)) : undefined}>
                    <div
                      className="progress-bar__fill"
                      style={{
                        width:
                          progress && progress.totalBytes > 0
                            ? `${Math.min(100, (progress.downloadedBytes / progress.totalBytes) * 100)}%`
                            : '0%',
                      }}
                    />
                  </div>
                  <div className="muted small">
                    下载地址 {(progress?.sourceIndex ?? 0) + 1}/{decision.urls.length}
                  </div>
                </>
              )}
            </div>
          )}
          {decision.urls.length === 0 && (
            <p className="warning">尚未配置 {info.platform} 的安装包，请联系管理员。</p>
          )}
          {error && <div className="error-strip">{error}</div>}
          <div className="update-card__actions">
            <button
              type="button"
              className="button button--primary"
              disabled={installing || decision.urls.length === 0}
              onClick={() => void install()}
            >
              <Download size={14} aria-hidden="true" />
              {installing
                ? '正在更新…'
                : downloaded.current?.version === decision.target
                  ? '重新开启安装程序'
                  : error
                    ? '重试下载并更新'
                    : '下载并安装更新'}
            </button>
            <button type="button" className="button" onClick={() => void check(true)}>
              <RefreshCw size={14} aria-hidden="true" />
              重新检查
            </button>
          </div>
          <p className="muted small">安装程序将关闭当前 Tavrin，并完成更新。</p>
        </div>
      </DialogBox>
    ) : null;

  if (required) return screen;
  return (
    <UpdateOfferContext.Provider value={available && decision ? { targetVersion: decision.target, open: openOptional } : null}>
      {children}
      {screen}
    </UpdateOfferContext.Provider>
  );
}
