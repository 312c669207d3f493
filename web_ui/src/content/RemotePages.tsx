// Pages the platform publishes, shown in frames: a plain remote page, and
// the learning centre, which talks to the interface over the learning
// bridge. Messages are taken only from the frame's own window (and for the
// learning centre only from the frame address's origin).
import { useEffect, useRef, useState } from 'react';
import type { AccountSession } from '../account/current';
import { checkedWebLink, openExternalUrl } from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { isRecord } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { hostAnswers } from '../data/reach';
import { THEME_EVENT, currentTheme } from '../shell/display';
import { CAPABILITIES, LEARNING_SOURCE, PROTOCOL, frameAddress, learningAccountKey, learningTicket, readPageMessage } from './learningBridge';

const PAGE_WAIT_MS = 12000;
const LEARNING_WAIT_MS = 15000;
const SANDBOX = 'allow-forms allow-popups allow-scripts allow-same-origin';

async function openChecked(url: string, operation: string): Promise<void> {
  try {
    checkedWebLink(url);
    await openExternalUrl(url);
  } catch (e) {
    reportUiFailure(operation, e, { stage: 'navigation' });
  }
}

// The frame's wait: 'failed' after `waitMs`, or at once when the frame's
// host does not answer; `loaded` ends it unless the host has failed.
function useFrameWait(src: string | null, attempt: number, waitMs: number) {
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  useEffect(() => {
    setState('loading');
    if (!src) return;
    let live = true;
    const t = setTimeout(() => setState((s) => (s === 'loading' ? 'failed' : s)), waitMs);
    void hostAnswers(src, waitMs).then((ok) => {
      if (live && !ok) setState('failed');
    });
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [attempt, src, waitMs]);
  const ready = () => setState((s) => (s === 'failed' ? s : 'ready'));
  return { state, ready };
}

function Unavailable({ title, onReload }: { title: string; onReload(): void }) {
  return (
    <div className="remote-page__state">
      <h2 className="card__title">{title}暂时不可用</h2>
      <p className="muted">请稍后重新打开此页面。</p>
      <button type="button" className="button" onClick={onReload}>
        重新加载
      </button>
    </div>
  );
}

function Overlay({ title, state, onReload }: { title: string; state: 'loading' | 'failed'; onReload(): void }) {
  return (
    <div className="remote-page__overlay">
      {state === 'loading' ? (
        <>
          <div className="muted">正在加载</div>
          <div className="card__title">{title}</div>
        </>
      ) : (
        <>
          <div>{title}暂时无法打开，请检查网络后重试</div>
          <button type="button" className="button" onClick={onReload}>
            重新加载
          </button>
        </>
      )}
    </div>
  );
}

export function RemotePage({ title, url }: { title: string; url: string }) {
  const [attempt, setAttempt] = useState(0);
  const frame = useRef<HTMLIFrameElement>(null);
  const src = frameAddress(url);
  const { state, ready } = useFrameWait(src, attempt, PAGE_WAIT_MS);

  useEffect(() => {
    const on = (ev: MessageEvent) => {
      if (!frame.current || ev.source !== frame.current.contentWindow) return;
      const d = ev.data;
      if (isRecord(d) && d.type === 'tavrin-open-external-url' && typeof d.url === 'string') {
        void openChecked(d.url, 'remote-page-external-link-open');
      }
    };
    window.addEventListener('message', on);
    return () => window.removeEventListener('message', on);
  }, []);

  if (!src) return <Unavailable title={title} onReload={() => setAttempt((n) => n + 1)} />;
  return (
    <div className="remote-page">
      <iframe
        key={attempt}
        ref={frame}
        className="remote-page__frame"
        title={title}
        src={src}
        sandbox={SANDBOX}
        referrerPolicy="no-referrer"
        onLoad={ready}
      />
      {state !== 'ready' && <Overlay title={title} state={state} onReload={() => setAttempt((n) => n + 1)} />}
    </div>
  );
}

export interface LearningCentreProps {
  title: string;
  url: string;
  session: AccountSession | null;
  accountCounter: number;
  requestSignIn(): void;
  requestEmailBinding(): void;
}

export function LearningCentre({ title, url, session, accountCounter, requestSignIn, requestEmailBinding }: LearningCentreProps) {
  const [attempt, setAttempt] = useState(0);
  const [theme, setTheme] = useState(currentTheme);
  const [openTheme] = useState(currentTheme);
  const frame = useRef<HTMLIFrameElement>(null);
  const src = frameAddress(url, { theme: openTheme });
  const origin = src ? new URL(src).origin : '';
  const latest = useRef({ session, requestSignIn, requestEmailBinding, theme });
  latest.current = { session, requestSignIn, requestEmailBinding, theme };

  const { state, ready } = useFrameWait(src, attempt, LEARNING_WAIT_MS);

  const post = (message: Record<string, unknown>) => {
    frame.current?.contentWindow?.postMessage({ source: LEARNING_SOURCE, ...message }, origin);
  };

  useEffect(() => {
    const on = () => setTheme(currentTheme());
    window.addEventListener(THEME_EVENT, on);
    return () => window.removeEventListener(THEME_EVENT, on);
  }, []);

  useEffect(() => {
    if (!origin) return;
    const on = (ev: MessageEvent) => {
      if (!frame.current || ev.source !== frame.current.contentWindow || ev.origin !== origin) return;
      const m = readPageMessage(ev.data);
      if (!m) return;
      const now = latest.current;
      switch (m.type) {
        case 'hello':
          ready();
          post({ type: 'ready', protocol: PROTOCOL, capabilities: CAPABILITIES, theme: now.theme, signedIn: now.session !== null });
          break;
        case 'getTicket':
          void learningTicket(platformApiUrl(), now.session).then((answer) => post({ type: 'ticket', requestId: m.requestId, ...answer }));
          break;
        case 'requestLogin':
          now.requestSignIn();
          break;
        case 'requestBindEmail':
          now.requestEmailBinding();
          break;
        case 'openExternal':
          void openChecked(m.url, 'learning-external-link-open');
          break;
      }
    };
    window.addEventListener('message', on);
    return () => window.removeEventListener('message', on);
  }, [origin]);

  // Later theme and account changes are told to a page that said hello.
  const shownTheme = useRef(theme);
  useEffect(() => {
    if (shownTheme.current === theme) return;
    shownTheme.current = theme;
    post({ type: 'theme', theme });
  }, [theme]);
  const accountKey = learningAccountKey(session, accountCounter);
  const shownKey = useRef(accountKey);
  useEffect(() => {
    if (shownKey.current === accountKey) return;
    shownKey.current = accountKey;
    post({ type: 'sessionChanged', signedIn: session !== null });
  }, [accountKey, session]);

  if (!src) return <Unavailable title={title} onReload={() => setAttempt((n) => n + 1)} />;
  return (
    <div className="remote-page">
      <iframe key={attempt} ref={frame} className="remote-page__frame" title={title} src={src} sandbox={SANDBOX} referrerPolicy="no-referrer" />
      {state !== 'ready' && <Overlay title={title} state={state} onReload={() => setAttempt((n) => n + 1)} />}
    </div>
  );
}
