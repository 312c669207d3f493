// Vitest: the shell's context for a page rendered on its own, with every
// handler a no-op unless the test gives its own.
import { DEFAULT_SETTINGS } from '../account/operationalSettings';
import { defaultReachState } from '../agents/reachability';
import type { ShellApi } from '../shell/context';

export function fakeShell(overrides: Partial<ShellApi> = {}): ShellApi {
  const noop = async () => {};
  return {
    page: 'agents',
    session: null,
    settings: DEFAULT_SETTINGS,
    layout: 'desktop',
    navigate: () => {},
    requestSignIn: () => {},
    guardSignedIn: (a) => a(),
    setShellMessage: () => {},
    launchRequest: null,
    setLaunchRequest: () => {},
    launchFinished: () => {},
    sessionsPageKey: 0,
    runtimes: {},
    runtimeBusy: new Set(),
    reloadRuntimes: noop,
    startAgent: noop,
    stopOrRestartAgent: noop,
    openApiTest: noop,
    reachability: {
      states: {},
      loading: false,
      refresh: async () => undefined,
      check: async () => defaultReachState(),
      checkProvider: async () => undefined,
    },
    emailBindingRequest: 0,
    requestEmailBinding: () => {},
    emailBindingHandled: () => {},
    learningAccountCounter: 0,
    emailBound: () => {},
    ...overrides,
  };
}
