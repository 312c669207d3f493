// The sidebar: brand, the local pages (the sessions entry with its recent
// sessions preview), the platform's entries with a retry when they did not
// load, an ad slot and the account row. In the portrait layout it is the
// navigation drawer, a modal dialog.
import { Braces, ChevronsLeft, ChevronsRight, Grid2x2, Play, RefreshCw, X } from 'lucide-react';
import type { RefObject } from 'react';
import type { AccountSession } from '../account/current';
import { AdSlot } from '../ads/AdHost';
import { navigationIcon, remotePageId } from '../content/navigation';
import { Avatar } from '../ui/Avatar';
import type { PageId } from './context';
import { NAV } from './pages';
import type { RemoteNavigation } from './useRemoteNavigation';

const NAV_ICONS: Record<string, typeof Grid2x2> = { agents: Grid2x2, 'api-subscription': Braces, sessions: Play };

export interface SidebarProps {
  box: RefObject<HTMLElement | null>;
  page: PageId;
  portrait: boolean;
  collapsed: boolean;
  remote: RemoteNavigation;
  session: AccountSession | null;
  navigate(page: PageId): void;
  onToggleCollapsed(): void;
  onCloseDrawer(): void;
  onAccount(): void;
  // The sessions entry's preview: where to show it, and to hide it.
  onPreview(x: number, y: number): void;
  onPreviewLeave(): void;
}

export function Sidebar(props: SidebarProps) {
  const { page, portrait, collapsed, remote, session, navigate } = props;
  const narrow = collapsed && !portrait;
  return (
    <aside
      className={`sidebar${portrait ? ' sidebar--drawer' : ''}`}
      ref={props.box}
      role={portrait ? 'dialog' : undefined}
      aria-modal={portrait ? true : undefined}
      aria-label={portrait ? '导航菜单' : undefined}
    >
      <div className="brand">
        <img src="/tavrin-mark.svg" alt="" className="brand__mark" />
        {!narrow && (
          <div className="brand__text">
            <img src="/tavrin-wordmark.svg" alt="Tavrin" className="brand__wordmark" />
            <span className="brand__line">一站式 Agent 工具箱</span>
          </div>
        )}
        {portrait ? (
          <button type="button" className="icon-button" title="关闭导航菜单" aria-label="关闭导航菜单" onClick={props.onCloseDrawer}>
            <X size={16} />
          </button>
        ) : (
          <button
            type="button"
            className="icon-button"
            title={collapsed ? '展开导航栏' : '收起导航栏'}
            aria-label={collapsed ? '展开导航栏' : '收起导航栏'}
            onClick={props.onToggleCollapsed}
          >
            {collapsed ? <ChevronsRight size={16} /> : <ChevronsLeft size={16} />}
          </button>
        )}
      </div>
      <nav className="nav">
        {NAV.map(({ id, label }) => {
          const Icon = NAV_ICONS[id];
          const isSessions = id === 'sessions';
          return (
            <button
              key={id}
              type="button"
              className={`nav__item${page === id ? ' nav__item--current' : ''}`}
              aria-current={page === id ? 'page' : undefined}
              title={narrow ? label : undefined}
              onClick={() => navigate(id)}
              onPointerEnter={isSessions ? (ev) => props.onPreview(ev.clientX, ev.clientY) : undefined}
              onPointerLeave={isSessions ? props.onPreviewLeave : undefined}
              onFocus={
                isSessions
                  ? (ev) => {
                      const r = ev.currentTarget.getBoundingClientRect();
                      props.onPreview(r.left + Math.min(r.width - 12, 100), r.top + r.height / 2);
                    }
                  : undefined
              }
              onBlur={isSessions ? props.onPreviewLeave : undefined}
            >
              <Icon size={18} aria-hidden="true" />
              {!narrow && <span>{label}</span>}
            </button>
          );
        })}
      </nav>
      <div className="sidebar__spacer" />
      <nav className="nav nav--remote" aria-label="更多内容">
        {remote.items.map((item) => {
          const id = remotePageId(item);
          const Icon = navigationIcon(item.iconKey);
          return (
            <button
              key={item.id}
              type="button"
              className={`nav__item${page === id ? ' nav__item--current' : ''}`}
              aria-current={page === id ? 'page' : undefined}
              title={narrow ? item.label : undefined}
              onClick={() => navigate(id as PageId)}
            >
              <Icon size={18} aria-hidden="true" />
              {!narrow && <span>{item.label}</span>}
            </button>
          );
        })}
        {remote.failed && (
          <button type="button" className="nav__item nav__item--retry" title={narrow ? '内容暂不可用，点击重试' : undefined} onClick={remote.reload}>
            <RefreshCw size={18} aria-hidden="true" />
            {!narrow && <span>内容暂不可用，点击重试</span>}
          </button>
        )}
      </nav>
      {!narrow && !portrait && <AdSlot placement="sidebar.bottom" />}
      <footer className="sidebar__footer">
        {!narrow && <div className="secure-line">安全连接 · 已加密</div>}
        <button type="button" className="account-row" onClick={props.onAccount} title={narrow ? '系统设置' : undefined}>
          <Avatar email={session?.email} />
          {!narrow && (
            <span className="account-row__text">
              <span className="account-row__email">{session?.email ?? '登录 Tavrin'}</span>
              <small>系统设置</small>
            </span>
          )}
        </button>
      </footer>
    </aside>
  );
}
