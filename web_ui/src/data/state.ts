// The daemon's key-value state, through the desktop.
import { command } from './commands';

export async function stateRead(key: string): Promise<unknown> {
  const value = await command('daemon_state_get', { key });
  return value === undefined ? null : value;
}

export async function stateWrite(key: string, value: unknown): Promise<void> {
  await command('daemon_state_put', { key, value });
}
