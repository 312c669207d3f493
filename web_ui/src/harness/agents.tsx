// Browser tests only (built into the test copy of the interface): the
// Agents page with a fixed catalog, fixed detection results and fixed
// tasks, for screenshots of its card states (?drawer=1 opens the task
// drawer over it).
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AgentsPage } from '../agents/AgentsPage';
import { buildView, catalogStore } from '../agents/catalog';
import { TaskDrawer } from '../agents/TaskDrawer';
import { type TaskRecord, taskRegistry } from '../agents/tasks';
import { installLoopbackBridge } from '../bridge';
import { ShellContext } from '../shell/context';
import { fakeShell } from '../test/shell';
import '../styles.css';

installLoopbackBridge();
const q = new URLSearchParams(window.location.search);
const ops = { supportedOperations: ['install', 'upgrade', 'uninstall', 'startSession'], sessionManagement: true };
const entries = [
  { agentId: 'codex', hasOffering: true, capabilities: ops, sortOrder: 1 },
  { agentId: 'claude-code', hasOffering: true, capabilities: ops, sortOrder: 2 },
  { agentId: 'hermes', hasOffering: true, capabilities: { supportedOperations: ['install', 'launchApp'], runtimeMode: 'desktop', sessionManagement: false }, sortOrder: 3 },
  { agentId: 'grok', hasOffering: true, capabilities: ops, sortOrder: 4 },
  { agentId: 'gemini', hasOffering: true, capabilities: ops, sortOrder: 5 },
  { agentId: 'deepseek-harness', hasOffering: false, capabilities: {}, sortOrder: 6 },
];
const catalog = entries.map((e) => buildView(e));
catalog[4] = { ...catalog[4], runtimeSupportError: '当前设备不符合此 Agent 的运行要求' };
catalogStore.seed({
  catalog,
  snapshots: {
    codex: { id: 'codex', status: 'installed', version: 'codex-cli 0.41.0 (build 7)' },
    'claude-code': { id: 'claude-code', status: 'not-installed' },
    hermes: { id: 'hermes', status: 'installed', version: '1.2.0' },
    grok: { id: 'grok', status: 'not-installed' },
    gemini: { id: 'gemini', status: 'not-installed' },
    'deepseek-harness': { id: 'deepseek-harness', status: 'not-installed' },
  },
  loading: false,
  error: '',
});
const minute = 60_000;
const at = (ago: number) => new Date(Date.now() - ago).toISOString();
const tasks: TaskRecord[] = [
  { taskId: 'task-1', agentId: 'claude-code', operation: 'install', status: 'running', phase: 'downloading', progress: 45, message: '下载中 45%', createdAt: at(95_000), updatedAt: at(0) },
  { taskId: 'task-2', agentId: 'grok', operation: 'install', status: 'failed', phase: 'failed', progress: 60, message: 'exit status 7', createdAt: at(30 * minute), updatedAt: at(28 * minute) },
  { taskId: 'task-3', agentId: 'codex', operation: 'install', status: 'completed', phase: 'completed', progress: 100, message: '安装完成', createdAt: at(60 * minute), updatedAt: at(58 * minute) },
];
for (const t of tasks) taskRegistry.add(t);

const shell = fakeShell();

const names = Object.fromEntries(catalog.map((a) => [a.id, a.name]));
const root = document.getElementById('root');
if (root)
  createRoot(root).render(
    <StrictMode>
      <ShellContext.Provider value={shell}>
        <main className="main-pane" style={{ height: '100vh' }}>
          <AgentsPage />
        </main>
        {q.get('drawer') === '1' && <TaskDrawer tasks={tasks} names={names} onClose={() => {}} />}
      </ShellContext.Provider>
    </StrictMode>,
  );
