import { useState } from 'react';
import { Braces, ChevronsLeft, ChevronsRight, Grid2x2, Play } from 'lucide-react';

// The frame of the interface: sidebar with brand, navigation and account row,
// and the main pane. The pages themselves arrive with their own work.

type PageId = 'agents' | 'api-subscription' | 'sessions' | 'account';

const NAV: { id: PageId; label: string; icon: typeof Grid2x2 }[] = [
  { id: 'agents', label: 'AI工作台', icon: Grid2x2 },
  { id: 'api-subscription', label: '订阅中心', icon: Braces },
  { id: 'sessions', label: '会话管理', icon: Play },
];

function pageTitle(page: PageId): string {
  if (page === 'account') return '系统设置';
  return NAV.find((n) => n.id === page)?.label ?? 'AI工作台';
}

export function Shell() {
  const [page, setPage] = useState<PageId>('agents');
  const [collapsed, setCollapsed] = useState(false);

  return (
    <div className={`shell${collapsed ? ' shell--collapsed' : ''}`}>
      <aside className="sidebar">
        <div className="brand">
          <img src="/tavrin-mark.svg" alt="" className="brand__mark" />
          {!collapsed && (
            <div className="brand__text">
              <img src="/tavrin-wordmark.svg" alt="Tavrin" className="brand__wordmark" />
              <span className="brand__line">一站式 Agent 工具箱</span>
            </div>
          )}
          <button
            type="button"
            className="icon-button"
            title={collapsed ? '展开导航栏' : '收起导航栏'}
            aria-label={collapsed ? '展开导航栏' : '收起导航栏'}
            onClick={() => setCollapsed((c) => !c)}
          >
            {collapsed ? <ChevronsRight size={16} /> : <ChevronsLeft size={16} />}
          </button>
        </div>
        <nav className="nav">
          {NAV.map(({ id, label, icon: Icon }) => (
            <button
              key={id}
              type="button"
              className={`nav__item${page === id ? ' nav__item--current' : ''}`}
              aria-current={page === id ? 'page' : undefined}
              title={collapsed ? label : undefined}
              onClick={() => setPage(id)}
            >
              <Icon size={18} />
              {!collapsed && <span>{label}</span>}
            </button>
          ))}
        </nav>
        <div className="sidebar__spacer" />
        <footer className="sidebar__footer">
          {!collapsed && <div className="secure-line">安全连接 · 已加密</div>}
          <button type="button" className="account-row" onClick={() => setPage('account')}>
            <span className="avatar">·</span>
            {!collapsed && (
              <span className="account-row__text">
                <span>登录 Tavrin</span>
                <small>系统设置</small>
              </span>
            )}
          </button>
        </footer>
      </aside>
      <main className="main-pane">
        <h1 className="page-title">{pageTitle(page)}</h1>
      </main>
    </div>
  );
}
