import { afterEach, describe, expect, it, vi } from 'vitest';
import { installDesktop, resetAll, settle } from '../test/fakes';
import { reportRendererError, resetRendererErrorsForTests } from './rendererErrors';

afterEach(() => {
  vi.useRealTimers();
  resetAll();
  resetRendererErrorsForTests();
});

describe('renderer errors', () => {
  it('records the same stage and message once within 2 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5_000_000);
    const d = installDesktop();
    reportRendererError('window', new Error('boom'), 'app.js:1:2');
    reportRendererError('window', new Error('boom'));
    reportRendererError('unhandled-rejection', new Error('boom'));
    vi.setSystemTime(5_002_000);
    reportRendererError('unhandled-rejection', new Error('boom'));
    reportRendererError('react-render', 'not an error');
    await settle();
    expect(d.recorded.map((e) => (e as Record<string, string>).errorStage)).toEqual(['window', 'unhandled-rejection', 'unhandled-rejection', 'react-render']);
    expect(d.recorded[0]).toMatchObject({ operation: 'renderer', errorClass: 'renderer_error', errorMessage: 'boom', detail: 'app.js:1:2' });
    expect(d.recorded[3]).toMatchObject({ errorMessage: 'not an error' });
  });
});
