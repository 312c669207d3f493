// The code step of the e-mail code flow: a way back to the address, then
// the six-digit code field (digits only, at most six, focused when it
// appears).
import type { KeyboardEventHandler, ReactNode } from 'react';
import { codeInput } from './emailCodes';
import type { CodeEntry } from './useCodeEntry';

export interface CodeStepProps {
  entry: CodeEntry;
  // Back to the address (the flow's own reset, and whatever the dialog adds).
  onChangeEmail(): void;
  onKeyDown?: KeyboardEventHandler;
  // Shown between the way back and the field.
  note?: ReactNode;
}

export function CodeStep({ entry, onChangeEmail, onKeyDown, note }: CodeStepProps) {
  return (
    <>
      <button type="button" className="link-button" disabled={entry.busy} onClick={onChangeEmail}>
        更换邮箱
      </button>
      {note}
      <label className="field">
        <span>验证码</span>
        <input
          className="input mono"
          inputMode="numeric"
          autoFocus
          value={entry.code}
          placeholder="输入 6 位验证码"
          disabled={entry.busy}
          onChange={(e) => entry.setCode(codeInput(e.target.value))}
          onKeyDown={onKeyDown}
        />
      </label>
    </>
  );
}
