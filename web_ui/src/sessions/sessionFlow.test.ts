import { describe, expect, it } from 'vitest';
import { newSessionForm, offersRecovery } from './sessionFlow';
import type { SessionRecord } from './sessionText';

const stopped: SessionRecord = { sessionId: 's1', agentId: 'codex', status: 'stopped', resumeSupported: true, nativeSessionId: 'n1' };

describe('opening a session', () => {
  it.each([
    ['a stopped session with a native session to resume', stopped, false, false],
    ['one with no native session', { ...stopped, nativeSessionId: '' }, false, true],
    ['one whose native session cannot resume', { ...stopped, resumabilityState: 'not-resumable' }, false, true],
    ['the same, asked to start afresh', { ...stopped, resumabilityState: 'not-resumable' }, true, false],
    ['a running one', { ...stopped, status: 'running', nativeSessionId: '' }, false, false],
    ['one that does not resume at all', { ...stopped, resumeSupported: false, nativeSessionId: '' }, false, false],
  ])('%s: recovery offered first = %s', (_, session, forceFresh, offered) => {
    expect(offersRecovery(session as SessionRecord, forceFresh as boolean)).toBe(offered);
  });
});

describe('the new-session form', () => {
  const runtimes = { codex: { permissionProfiles: { 'read-only': {}, 'workspace-write': {} } } };

  it('opens at the Agent step for the first startable Agent', () => {
    expect(newSessionForm(runtimes, 'codex', {})).toEqual({ step: 'agent', agentId: 'codex', name: '', directory: '', profile: 'default', error: '' });
  });

  it('opens at the form, with the Agent default profile, when an Agent is asked for', () => {
    expect(newSessionForm(runtimes, 'grok', { agentId: 'codex', directory: '/w', requested: true })).toMatchObject({
      step: 'form',
      agentId: 'codex',
      directory: '/w',
      profile: 'workspace-write',
    });
  });
});
