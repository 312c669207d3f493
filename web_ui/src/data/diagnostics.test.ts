import { afterEach, describe, expect, it } from 'vitest';
import { changeSession } from '../account/current';
import { PLATFORM, installDesktop, installPlatform, resetAll } from '../test/fakes';
import { reportDiagnostic, uploadBody, uploadPendingDiagnostics } from './diagnostics';

afterEach(() => resetAll());

const session = { accountId: 'a1', email: 'a@b.c', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 };

describe('diagnostics', () => {
  it('cuts every uploaded field to its limit and fills the defaults', () => {
    const body = uploadBody({ operation: 'x'.repeat(100), detail: '诊'.repeat(13000), traceId: undefined });
    expect(body.operation).toHaveLength(64);
    expect(Array.from(body.detail)).toHaveLength(12000);
    expect(body.traceId).toBe('');
    expect(uploadBody({}).errorMessage).toBe('未知错误');
    expect(uploadBody({}).operation).toBe('unknown');
  });

  it('queues without an account, uploads with one', async () => {
    const d = installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/diagnostics/events', () => ({ body: {} }));
    await reportDiagnostic(PLATFORM, { errorClass: 'c', errorStage: 's', errorMessage: 'm' });
    expect(d.recorded).toHaveLength(1);
    expect(d.queued).toHaveLength(1);
    expect(p.to('POST', '/v1/diagnostics/events')).toHaveLength(0);

    changeSession(session, false);
    await reportDiagnostic(PLATFORM, { errorClass: 'c', errorStage: 's', errorMessage: 'm2' });
    // The new one, then the queued one through the pending upload.
    expect(p.to('POST', '/v1/diagnostics/events')).toHaveLength(2);
    expect(d.queued).toHaveLength(0);
  });

  it('registers the device before it uploads', async () => {
    installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/devices/register', () => ({ body: {} }));
    p.on('POST', '/v1/diagnostics/events', () => ({ body: {} }));
    changeSession(session, false);
    await reportDiagnostic(PLATFORM, { errorClass: 'c', errorStage: 's', errorMessage: 'm' });
    expect(p.log.map((r) => r.path)).toEqual(['/v1/devices/register', '/v1/diagnostics/events']);
  });

  it('acknowledges the records accepted before the first refusal', async () => {
    const d = installDesktop();
    d.queued.push({ errorMessage: 'one' }, { errorMessage: 'two' }, { errorMessage: 'three' });
    const p = installPlatform();
    p.on('POST', '/v1/diagnostics/events', (req) =>
      JSON.parse(req.body).errorMessage === 'two' ? { status: 500, text: 'boom' } : { body: {} },
    );
    changeSession(session, false);
    await uploadPendingDiagnostics(PLATFORM);
    expect(d.callsOf('diagnostics_ack')).toEqual([{ count: 1 }]);
    // The queue keeps no device id; the upload names this device.
    expect(JSON.parse(p.to('POST', '/v1/diagnostics/events')[0].body).deviceId).toBe('desktop-uninitialized');
    expect(d.queued).toHaveLength(2);
    const failure = d.recorded.at(-1) as Record<string, string>;
    expect(failure).toMatchObject({ operation: 'diagnostic-upload', errorClass: 'diagnostic_upload_failed', errorMessage: '诊断信息上传失败（HTTP 500）' });
    expect(failure.detail).toBe(`${PLATFORM}\nboom`);
  });

  it('never fails, whatever fails beneath it', async () => {
    installDesktop({ record_client_diagnostic: () => Promise.reject('x'), queue_client_diagnostic: () => Promise.reject('y') });
    const p = installPlatform();
    p.on('POST', '/v1/diagnostics/events', () => 'network-failure');
    changeSession(session, false);
    await expect(reportDiagnostic(PLATFORM, { errorClass: 'c', errorStage: 's' })).resolves.toBeUndefined();
  });
});
