// The six-digit code field of the sign-in and e-mail binding dialogs: digits
// only, at most six, focused when it appears.
import type { KeyboardEventHandler } from 'react';
import { codeInput } from './emailCodes';

export function CodeField(props: { value: string; disabled: boolean; onChange(code: string): void; onKeyDown?: KeyboardEventHandler }) {
  return (
    <label className="field">
      <span>验证码</span>
      <input
        className="input mono"
        inputMode="numeric"
        autoFocus
        value={props.value}
        placeholder="输入 6 位验证码"
        disabled={props.disabled}
        onChange={(e) => props.onChange(codeInput(e.target.value))}
        onKeyDown={props.onKeyDown}
      />
    </label>
  );
}
