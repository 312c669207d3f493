// The sessions list: first pages serialised and guarded by a generation and
// the search text, load-more with a generation of its own that yields to any
// newer first page, the full read for stopping all, and stop-all itself.
import { isRecord } from '../data/errors';
import { type SessionRecord, asSessionRecord, isTransientFailure, sessionErrorText } from './sessionText';

export interface SessionPage {
  sessions: SessionRecord[];
  nextCursor: number;
  nextCursorKey: string;
  hasMore: boolean;
}

export function readSessionPage(value: unknown): SessionPage {
  const v = isRecord(value) ? value : {};
  const list = Array.isArray(v.sessions) ? v.sessions : [];
  return {
    sessions: list.map(asSessionRecord).filter((s): s is SessionRecord => s !== null),
    nextCursor: typeof v.nextCursor === 'number' ? v.nextCursor : 0,
    nextCursorKey: typeof v.nextCursorKey === 'string' ? v.nextCursorKey : '',
    hasMore: v.hasMore === true,
  };
}

export type PageReader = (opts: { cursor: number; cursorKey: string; pageSize: number; query: string }) => Promise<unknown>;

export interface ListState {
  sessions: SessionRecord[];
  hasMore: boolean;
  loading: boolean;
  loadingMore: boolean;
  retry: boolean;
  message: string;
  firstLoaded: boolean;
  // The last first-page read failed (message says why): what is listed, if
  // anything, is not the store.
  failed: boolean;
  // The search text the listed sessions were asked for.
  query: string;
}

export const INITIAL_LIST: ListState = {
  sessions: [],
  hasMore: false,
  loading: true,
  loadingMore: false,
  retry: false,
  message: '',
  firstLoaded: false,
  failed: false,
  query: '',
};

export type ListScreen = 'loading' | 'failed' | 'no-daemon' | 'no-agent' | 'no-session' | 'list';

// What the page shows in place of its list. The empty states speak of
// sessions that do not exist at all, so a list that could not be read never
// shows them, and a search (typed, or the one the list was read for) keeps
// the list with its own "no match" line. While the task daemon is not
// ready the Agents and the daemon's sessions are unknown, not absent.
export function listScreen(state: ListState, search: string, startableCount: number, daemonReady = true): ListScreen {
  if (state.loading) return 'loading';
  if (state.failed && state.sessions.length === 0) return 'failed';
  if (search.trim() !== '' || state.query.trim() !== '') return 'list';
  if (!daemonReady && state.sessions.length === 0) return 'no-daemon';
  if (startableCount === 0 && state.sessions.length === 0) return 'no-agent';
  if (state.sessions.length === 0 && !state.message) return 'no-session';
  return 'list';
}

export const PAGE_SIZE = 20;

export class SessionPager {
  state: ListState = INITIAL_LIST;
  search = '';
  private cursor = 0;
  private cursorKey = '';
  private loadedQuery: string | null = null;
  private firstGen = 0;
  private moreGen = 0;
  private inFlight: { query: string; done: Promise<void> } | null = null;

  constructor(
    private readonly read: PageReader,
    private readonly onChange: (s: ListState) => void,
    private readonly onLoadMoreFailure: (e: unknown) => void = () => {},
  ) {}

  private set(patch: Partial<ListState>): void {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  setSearch(text: string): void {
    this.search = text;
  }

  // Replaces rows by their session id (records the page's actions got back).
  replace(record: SessionRecord): void {
    if (!this.state.sessions.some((s) => s.sessionId === record.sessionId)) return;
    this.set({ sessions: this.state.sessions.map((s) => (s.sessionId === record.sessionId ? record : s)) });
  }

  update(sessionId: string, patch: Partial<SessionRecord>): void {
    this.set({ sessions: this.state.sessions.map((s) => (s.sessionId === sessionId ? { ...s, ...patch } : s)) });
  }

  putFirst(record: SessionRecord): void {
    if (this.state.sessions.some((s) => s.sessionId === record.sessionId)) return;
    this.set({ sessions: [record, ...this.state.sessions] });
  }

  async loadFirst(): Promise<void> {
    while (this.inFlight) {
      const running = this.inFlight;
      await running.done;
      if (running.query === this.search) return;
    }
    const gen = ++this.firstGen;
    const query = this.search;
    const done = this.runFirst(gen, query);
    this.inFlight = { query, done };
    try {
      await done;
    } finally {
      if (this.inFlight?.done === done) this.inFlight = null;
    }
  }

  private async runFirst(gen: number, query: string): Promise<void> {
    try {
      const page = readSessionPage(await this.read({ cursor: 0, cursorKey: '', pageSize: PAGE_SIZE, query }));
      if (gen !== this.firstGen || query !== this.search) return;
      this.cursor = page.nextCursor;
      this.cursorKey = page.nextCursorKey;
      this.loadedQuery = query;
      this.set({ sessions: page.sessions, hasMore: page.hasMore, firstLoaded: true, failed: false, message: '', retry: false, loading: false, query });
    } catch (e) {
      if (query !== this.search) return;
      if (isTransientFailure(e)) {
        this.set({
          retry: true,
          failed: true,
          loading: false,
          message: this.state.firstLoaded ? '会话列表暂时无法刷新，正在后台重试。' : '会话列表暂时无法读取，正在后台重试。',
        });
      } else {
        this.set({ retry: false, failed: true, loading: false, message: sessionErrorText(e, '会话暂时不可用，请稍后重试') });
      }
    }
  }

  async loadMore(): Promise<void> {
    if (this.state.loadingMore || !this.state.hasMore) return;
    const gen = ++this.moreGen;
    const first = this.firstGen;
    const query = this.search;
    this.set({ loadingMore: true });
    try {
      const page = readSessionPage(
        await this.read({ cursor: this.cursor, cursorKey: this.cursorKey, pageSize: PAGE_SIZE, query }),
      );
      if (gen !== this.moreGen || first !== this.firstGen || query !== this.search || this.loadedQuery !== query) return;
      const known = new Set(this.state.sessions.map((s) => s.sessionId));
      const fresh = page.sessions.filter((s) => !known.has(s.sessionId));
      this.cursor = page.nextCursor;
      this.cursorKey = page.nextCursorKey;
      this.set({ sessions: [...this.state.sessions, ...fresh], hasMore: page.hasMore });
    } catch (e) {
      this.onLoadMoreFailure(e);
    } finally {
      if (gen === this.moreGen) this.set({ loadingMore: false });
    }
  }
}

export const INCOMPLETE_READ = '会话列表读取未完成，请重试';

// Every session, from one whole list: one request to the daemon and one
// merge in the desktop, however many sessions there are (each page asked of
// the desktop costs both again). Taken by session id, in the list's order;
// an answer that is no list fails.
export async function readAllSessions(list: () => Promise<unknown>): Promise<SessionRecord[]> {
  const answer = await list();
  if (!Array.isArray(answer)) throw new Error(INCOMPLETE_READ);
  const byId = new Map<string, SessionRecord>();
  for (const value of answer) {
    const s = asSessionRecord(value);
    if (s) byId.set(s.sessionId, s);
  }
  return [...byId.values()];
}

export interface StopAllOutcome {
  toStop: number;
  stopped: SessionRecord[];
  failed: { session: SessionRecord; error: unknown }[];
}

// Stops the running sessions of the chosen Agents with at most three at a
// time, in list order. An answer that is still running or stopping failed.
export async function stopSessions(
  sessions: SessionRecord[],
  agentIds: ReadonlySet<string>,
  stop: (s: SessionRecord) => Promise<unknown>,
  onProgress: (handled: number, total: number, record?: SessionRecord) => void,
): Promise<StopAllOutcome> {
  const targets = sessions.filter((s) => s.status === 'running' && agentIds.has(s.agentId ?? ''));
  const out: StopAllOutcome = { toStop: targets.length, stopped: [], failed: [] };
  let next = 0;
  let handled = 0;
  const worker = async () => {
    while (next < targets.length) {
      const session = targets[next++];
      let record: SessionRecord | undefined;
      try {
        const answer = asSessionRecord(await stop(session));
        if (answer && (answer.status === 'running' || answer.status === 'stopping')) throw new Error('会话尚未停止，请重试');
        record = answer ?? undefined;
        out.stopped.push(record ?? session);
      } catch (error) {
        out.failed.push({ session, error });
      }
      handled += 1;
      onProgress(handled, targets.length, record);
    }
  };
  await Promise.all(Array.from({ length: Math.min(3, targets.length) }, worker));
  return out;
}

export function stopAllSummary(o: StopAllOutcome): { status: string; error: string } {
  const status = o.toStop === 0 ? '所选 Agent 没有运行中的会话' : `已停止 ${o.stopped.length} 个会话`;
  const error =
    o.failed.length > 0
      ? `${o.failed.length} 个会话停止失败：${o.failed.map((f) => f.session.sessionName || f.session.sessionId).join('、')}`
      : '';
  return { status, error };
}
