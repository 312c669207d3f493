// One session in the window: an xterm widget fed by the session's stream,
// with the header actions rename, open directory, open in the terminal
// application and stop. The programs in it take Tab, Shift+Tab and Escape,
// so the view is left from the keyboard with LEAVE_KEY_TEXT.
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { ArrowLeft, Pencil } from 'lucide-react';
import { type CSSProperties, type KeyboardEvent as ReactKeyboardEvent, useEffect, useRef, useState } from 'react';
import { LinkCheckDialog } from '../content/LinkCheckDialog';
import { type LinkCheck, followTerminalLinks } from '../content/terminalLinks';
import { command } from '../data/commands';
import { reportDiagnostic, reportUiFailure } from '../data/diagnostics';
import {
  sessionList,
  sessionOpenDirectory,
  sessionRename,
  sessionResize,
  sessionStop,
  sessionStreamStart,
} from '../data/desktopCommands';
import { platformApiUrl } from '../data/platformAddress';
import { LAYOUT_EVENT } from '../shell/layout';
import { currentPresentationText, terminalFontSize } from '../shell/display';
import { RoutingWarningBadge } from './RoutingWarningBadge';
import { type SessionRecord, asSessionRecord, failureText, sessionErrorText } from './sessionText';
import { BACKLOG_BYTES, PACE_MS, drawSelectionOnlyWhenShown, paceDrawing, syncScrollbarPerFrame } from './widgetDrawing';
import {
  LEAVE_KEY_TEXT,
  type SessionState,
  type StreamEvent,
  type TerminalStatus,
  TerminalStream,
  isLeaveKey,
  pageScroll,
  terminalStatusText,
} from './terminalStream';

export const TERMINAL_THEME = {
  background: '#0d0f12',
  foreground: '#e8ebef',
  cursor: '#9ab2ff',
  cursorAccent: '#0d0f12',
  selectionBackground: '#33405e',
  black: '#0d0f12',
  red: '#e2717d',
  green: '#72d39a',
  yellow: '#e8b967',
  blue: '#82a0ff',
  magenta: '#c8aaff',
  cyan: '#79d8d3',
  white: '#e8ebef',
  brightBlack: '#626972',
  brightRed: '#f08a94',
  brightGreen: '#91e2b1',
  brightYellow: '#f1cb87',
  brightBlue: '#9ab2ff',
  brightMagenta: '#dac5ff',
  brightCyan: '#9ae8e3',
  brightWhite: '#ffffff',
};

export const TERMINAL_FONT = '"SFMono-Regular", Menlo, Monaco, Consolas, monospace';

function currentFontSize(): number {
  const layout = document.documentElement.dataset.layout === 'portrait' ? 'portrait' : 'desktop';
  return terminalFontSize(layout, currentPresentationText());
}

interface LinkTip {
  target: string;
  // The link may not go where it reads: a click shows the target first.
  asks: boolean;
  style: CSSProperties;
}

interface PendingLink {
  target: string;
  check: LinkCheck;
  open(): void;
}

// The tip beside the pointer, on the side of it with more room, so it never
// covers the link or leaves the window.
function tipPlace(event: MouseEvent): { style: CSSProperties } {
  const style: CSSProperties = {};
  if (event.clientX > window.innerWidth / 2) style.right = Math.max(8, window.innerWidth - event.clientX - 12);
  else style.left = Math.max(8, event.clientX - 12);
  if (event.clientY > window.innerHeight * 0.6) style.bottom = window.innerHeight - event.clientY + 14;
  else style.top = event.clientY + 20;
  return { style };
}

export interface TerminalViewProps {
  session: SessionRecord;
  onBack(): void;
  onOpenSystemTerminal(session: SessionRecord): void;
  onStatus(session: SessionRecord): void;
}

export function TerminalView({ session, onBack, onOpenSystemTerminal, onStatus }: TerminalViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const [status, setStatus] = useState<TerminalStatus>('connecting');
  const [message, setMessage] = useState('');
  const [actionError, setActionError] = useState('');
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  // The target of the link under the pointer, and where to show it.
  const [linkTip, setLinkTip] = useState<LinkTip | null>(null);
  // A link that may not go where it reads, until the user has seen where it
  // goes.
  const [linkCheck, setLinkCheck] = useState<PendingLink | null>(null);
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const onStatusRef = useRef(onStatus);
  onStatusRef.current = onStatus;
  const sessionId = session.sessionId;

  const ids = () => ({ sessionId: sessionRef.current.sessionId, agentId: sessionRef.current.agentId });

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let closed = false;
    const term = new Terminal({
      cursorBlink: true,
      convertEol: false,
      fontFamily: TERMINAL_FONT,
      fontSize: currentFontSize(),
      lineHeight: 1.2,
      scrollback: 10000,
      theme: TERMINAL_THEME,
      allowProposedApi: true,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    term.open(el);
    drawSelectionOnlyWhenShown(term);
    const links = followTerminalLinks(term, {
      hover: (target, event, asks) => setLinkTip({ target, asks, ...tipPlace(event) }),
      leave: () => setLinkTip(null),
      confirm: (target, check, open) => {
        setLinkTip(null);
        setLinkCheck({ target, check, open });
      },
      failure: (e) => reportUiFailure('session-terminal-link', e, { stage: 'link', ...ids() }),
    });
    term.attachCustomKeyEventHandler((ev) => {
      if (isLeaveKey(ev)) return false;
      const pages = pageScroll(ev);
      if (pages === 0) return true;
      if (ev.type === 'keydown') term.scrollPages(pages);
      return false;
    });

    const refreshStatus = async (): Promise<SessionState> => {
      const base = sessionRef.current;
      try {
        const list = await sessionList<SessionRecord>();
        if (closed) return 'running';
        const found = list.find((s) => s.sessionId === base.sessionId) ?? { ...base, status: 'exited' };
        onStatusRef.current(found);
        return found.status === 'running' ? 'running' : 'ended';
      } catch (e) {
        if (closed) return 'running';
        reportUiFailure('session-terminal-status', e, { stage: 'status', ...ids() });
        onStatusRef.current({ ...base, status: 'running' });
        return 'running';
      }
    };

    const stream = new TerminalStream({
      start: (onEvent: (e: StreamEvent) => void) => sessionStreamStart<StreamEvent>(sessionId, onEvent),
      write: (data) => command('session_write', { sessionId, data }),
      // Settles once the widget has parsed the bytes: the channel paces on it.
      output: (bytes) => new Promise<void>((done) => term.write(bytes, done)),
      refreshStatus,
      onState: (s, m) => {
        if (closed) return;
        setStatus(s);
        setMessage(m);
      },
      report: (operation, stage, error, attach) => {
        if (attach) {
          void reportDiagnostic(platformApiUrl(), {
            operation,
            errorClass: 'session_attach_failed',
            errorStage: stage,
            errorMessage: failureText(error),
            ...ids(),
          });
        } else reportUiFailure(operation, error, { stage, ...ids() });
      },
    });
    const backlogged = () => stream.pending >= BACKLOG_BYTES;
    const pacing = paceDrawing(term, backlogged, PACE_MS);
    const scrollbar = syncScrollbarPerFrame(term, backlogged);
    const dataHandler = term.onData((d) => stream.input(d));

    const fitNow = () => {
      if (closed) return;
      const r = el.getBoundingClientRect();
      if (r.width < 20 || r.height < 20) return;
      try {
        fit.fit();
      } catch {
        return;
      }
      sessionResize(sessionId, term.cols, term.rows).catch((e) =>
        reportUiFailure('session-terminal-resize', e, { stage: 'resize', ...ids() }),
      );
    };
    const observer = new ResizeObserver(() => fitNow());
    observer.observe(el);
    let frame = requestAnimationFrame(() => {
      fitNow();
      term.focus();
      frame = requestAnimationFrame(() => fitNow());
    });
    const timers = [setTimeout(fitNow, 120), setTimeout(fitNow, 360)];
    document.fonts?.ready.then(() => fitNow()).catch(() => {});
    let layoutFrame = 0;
    const onLayout = () => {
      term.options.fontSize = currentFontSize();
      cancelAnimationFrame(layoutFrame);
      layoutFrame = requestAnimationFrame(() => fitNow());
    };
    window.addEventListener(LAYOUT_EVENT, onLayout);

    stream.connect();

    return () => {
      closed = true;
      stream.dispose();
      pacing?.dispose();
      scrollbar?.dispose();
      cancelAnimationFrame(frame);
      cancelAnimationFrame(layoutFrame);
      for (const t of timers) clearTimeout(t);
      observer.disconnect();
      window.removeEventListener(LAYOUT_EVENT, onLayout);
      dataHandler.dispose();
      links.dispose();
      term.dispose();
      setLinkTip(null);
      setLinkCheck(null);
    };
    // The view is set up again only for another session.
  }, [sessionId]);

  const running = session.status === 'running';
  const statusLine = terminalStatusText(status, message, running);
  const onBackRef = useRef(onBack);
  onBackRef.current = onBack;

  // The leave key works wherever focus is in the view; it is taken before
  // the widget sees it, so it never reaches the program.
  const onKeyDownCapture = (e: ReactKeyboardEvent) => {
    if (!isLeaveKey(e)) return;
    e.preventDefault();
    e.stopPropagation();
    onBackRef.current();
  };

  const runAction = async (operation: string, stage: string, fallback: string, work: () => Promise<void>) => {
    setBusy(true);
    setActionError('');
    try {
      await work();
    } catch (e) {
      reportUiFailure(operation, e, { stage, ...ids() });
      setActionError(sessionErrorText(e, fallback));
    } finally {
      setBusy(false);
    }
  };

  const saveName = () => {
    const name = draft.trim();
    if (!name) {
      setActionError('请输入会话名称');
      return;
    }
    if (name === (session.sessionName ?? '')) {
      setEditing(false);
      return;
    }
    void runAction('session-terminal-rename', 'rename', '会话重命名失败', async () => {
      const record = asSessionRecord(await sessionRename(session.sessionId, name));
      setEditing(false);
      if (record) onStatus(record);
    });
  };

  return (
    <div className="terminal-view" onKeyDownCapture={onKeyDownCapture}>
      <header className="terminal-view__head">
        <button
          type="button"
          className="button button--small"
          title={`返回会话列表（${LEAVE_KEY_TEXT}）`}
          aria-keyshortcuts="Control+Shift+ArrowUp"
          onClick={onBack}
        >
          <ArrowLeft size={14} /> 返回会话列表
        </button>
        <div className="terminal-view__title">
          {editing ? (
            <span className="terminal-view__editor">
              <input
                className="input"
                aria-label="会话名称"
                maxLength={120}
                value={draft}
                autoFocus
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Escape') setEditing(false);
                  if (e.key === 'Enter') saveName();
                }}
              />
              <button type="button" className="button button--small button--primary" disabled={busy} onClick={saveName}>
                保存名称
              </button>
              <button type="button" className="button button--small" onClick={() => setEditing(false)}>
                取消修改
              </button>
            </span>
          ) : (
            <span className="terminal-view__name">
              <strong>{session.sessionName || session.sessionId}</strong>
              <button
                type="button"
                className="icon-button"
                aria-label="修改会话名称"
                title="修改会话名称"
                onClick={() => {
                  setDraft(session.sessionName ?? '');
                  setActionError('');
                  setEditing(true);
                }}
              >
                <Pencil size={13} />
              </button>
            </span>
          )}
          <span className="muted small terminal-view__status">
            {session.agentId ?? ''} · {statusLine}
            <span className="terminal-view__keys"> · {LEAVE_KEY_TEXT} 返回列表</span>
          </span>
          <RoutingWarningBadge session={session} />
        </div>
        <div className="terminal-view__actions">
          <button
            type="button"
            className="button button--small"
            disabled={busy || !session.workingDirectory}
            onClick={() =>
              void runAction('session-terminal-open-directory', 'open-directory', '无法打开工作目录', async () => {
                await sessionOpenDirectory(session.sessionId);
              })
            }
          >
            打开目录
          </button>
          <button type="button" className="button button--small" disabled={busy} onClick={() => onOpenSystemTerminal(session)}>
            在系统终端打开
          </button>
          {running && (
            <button
              type="button"
              className="button button--small"
              disabled={busy}
              onClick={() =>
                void runAction('session-terminal-stop', 'stop', '停止会话失败', async () => {
                  const record = asSessionRecord(await sessionStop(session.sessionId));
                  if (record) onStatus(record);
                  onBack();
                })
              }
            >
              停止会话
            </button>
          )}
        </div>
      </header>
      {status === 'error' && message && <div className="error-strip terminal-view__error">{message}</div>}
      {status === 'reconnecting' && message && (
        <div className="notice-strip terminal-view__notice" role="status">
          {message}
        </div>
      )}
      {actionError && <div className="error-strip terminal-view__error">{actionError}</div>}
      <div className="terminal-view__screen" ref={host} data-session-id={session.sessionId} />
      {linkTip && (
        <div className="terminal-link-tip" role="tooltip" style={linkTip.style}>
          <div className="terminal-link-tip__target">{linkTip.target}</div>
          <div className="terminal-link-tip__hint">{linkTip.asks ? '链接文字可能不是实际地址，点击后先确认' : '点击在浏览器中打开'}</div>
        </div>
      )}
      {linkCheck && (
        <LinkCheckDialog
          target={linkCheck.target}
          check={linkCheck.check}
          onCancel={() => setLinkCheck(null)}
          onOpen={() => {
            const pending = linkCheck;
            setLinkCheck(null);
            pending.open();
          }}
        />
      )}
    </div>
  );
}
