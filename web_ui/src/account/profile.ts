// The account profile the settings page shows: GET /v1/account with the
// account's token (`boundEmail` when an address is bound, `generatedEmail`).
import { errorFromBody, isRecord } from '../data/errors';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { currentSession } from './current';

export interface AccountProfile {
  boundEmail?: string;
  generatedEmail?: string;
  [key: string]: unknown;
}

export async function fetchAccountProfile(address: string): Promise<AccountProfile> {
  const session = currentSession();
  if (!session) throw new Error('请先登录');
  const res = await platformRequest(
    `${address}/v1/account`,
    { cache: 'no-store', headers: bearer(session.accessToken) },
    'account-profile',
    address,
  );
  const body = await readJsonBody(res, 'account-profile', address);
  if (!res.ok) throw errorFromBody(body, '账号信息暂时不可用');
  return isRecord(body) ? (body as AccountProfile) : {};
}
