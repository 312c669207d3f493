// The sign-in dialog and the actions that wait for it: an action asked for
// while signed out runs once the sign-in succeeds, and settles with
// nothing when the dialog is closed (or a newer action takes its place).
// A failing action is reported and its message shown by the shell.
import { useCallback, useRef, useState } from 'react';
import { currentSession } from '../account/current';
import { reportUiFailure } from '../data/diagnostics';
import { messageOr } from '../data/errors';

export interface SignInGuard {
  signInOpen: boolean;
  requestSignIn(): void;
  guardSignedIn<T>(action: () => Promise<T>): Promise<T | undefined>;
  closeSignIn(): void;
  signedIn(): Promise<void>;
}

interface Pending {
  run: () => Promise<unknown>;
  settle: (v: unknown) => void;
  fail: (e: unknown) => void;
}

export function useSignInGuard(say: (text: string) => void): SignInGuard {
  const [signInOpen, setSignInOpen] = useState(false);
  const pending = useRef<Pending | null>(null);

  const requestSignIn = useCallback(() => setSignInOpen(true), []);

  const guardSignedIn = useCallback(
    <T,>(action: () => Promise<T>): Promise<T | undefined> => {
      const runGuarded = async () => {
        try {
          return await action();
        } catch (e) {
          reportUiFailure('authenticated-action', e, { stage: 'action' });
          say(messageOr(e, '操作失败，请稍后重试'));
          throw e;
        }
      };
      if (currentSession()) return runGuarded();
      return new Promise<T | undefined>((resolve, reject) => {
        pending.current?.settle(undefined);
        pending.current = {
          run: runGuarded,
          settle: (v) => resolve(v as T | undefined),
          fail: reject,
        };
        setSignInOpen(true);
      });
    },
    [say],
  );

  const closeSignIn = useCallback(() => {
    setSignInOpen(false);
    const p = pending.current;
    pending.current = null;
    p?.settle(undefined);
  }, []);

  const signedIn = useCallback(async () => {
    setSignInOpen(false);
    const p = pending.current;
    pending.current = null;
    if (!p) return;
    try {
      p.settle(await p.run());
    } catch (e) {
      p.fail(e);
    }
  }, []);

  return { signInOpen, requestSignIn, guardSignedIn, closeSignIn, signedIn };
}
