// The signed-in account's profile on the settings page: read when the
// account changes and on request; signing out drops it.
import { useCallback, useEffect, useState } from 'react';
import { type AccountProfile, fetchAccountProfile } from '../account/profile';
import { signOut } from '../account/session';
import { reportUiFailure } from '../data/diagnostics';
import { messageOr } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';

export interface AccountProfileState {
  profile: AccountProfile | null;
  // The address bound to the account, if any.
  bound: string | null;
  error: string;
  read(): Promise<void>;
  markBound(address: string): void;
  logout(): Promise<void>;
}

export function useAccountProfile(email: string | undefined): AccountProfileState {
  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [error, setError] = useState('');
  const read = useCallback(async () => {
    if (!email) return;
    try {
      setError('');
      setProfile(await fetchAccountProfile(platformApiUrl()));
    } catch (e) {
      reportUiFailure('account-refresh-ui', e, { stage: 'account' });
      setError(messageOr(e, '账户信息暂时不可用'));
    }
  }, [email]);
  useEffect(() => {
    void read();
  }, [read]);
  return {
    profile,
    bound: typeof profile?.boundEmail === 'string' && profile.boundEmail !== '' ? profile.boundEmail : null,
    error,
    read,
    markBound: (address) => setProfile((p) => ({ ...(p ?? {}), boundEmail: address })),
    logout: async () => {
      await signOut(platformApiUrl());
      setProfile(null);
    },
  };
}
