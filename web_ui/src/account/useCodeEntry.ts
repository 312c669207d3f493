// The e-mail code flow the sign-in and e-mail binding dialogs share: an
// address, a code sent to it, the code typed back. Each step is one request
// that keeps the dialog busy while it runs and shows its failure.
import { useState } from 'react';
import { messageOr } from '../data/errors';

export interface CodeEntry {
  email: string;
  setEmail(email: string): void;
  code: string;
  setCode(code: string): void;
  // Set once a code was sent; null while the address is being entered.
  requestId: string | null;
  codeSent(requestId: string): void;
  busy: boolean;
  error: string;
  // A form error found before any request.
  fail(text: string): void;
  // Runs one request. A failure shows its message, else `fallback`; the
  // work may answer what to do once the dialog is no longer busy.
  run(work: () => Promise<void | (() => void)>, fallback: string, onFailure?: (e: unknown) => void): Promise<void>;
  // Back to the address: the code and the error go.
  changeEmail(): void;
}

export function useCodeEntry(): CodeEntry {
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [requestId, setRequestId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const run = async (work: () => Promise<void | (() => void)>, fallback: string, onFailure?: (e: unknown) => void) => {
    setBusy(true);
    setError('');
    try {
      const then = await work();
      setBusy(false);
      then?.();
    } catch (e) {
      onFailure?.(e);
      setError(messageOr(e, fallback));
      setBusy(false);
    }
  };

  return {
    email,
    setEmail,
    code,
    setCode,
    requestId,
    codeSent: setRequestId,
    busy,
    error,
    fail: setError,
    run,
    changeEmail: () => {
      setRequestId(null);
      setCode('');
      setError('');
    },
  };
}
