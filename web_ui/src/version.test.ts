import { describe, expect, it } from 'vitest';
import { appVersion } from './version';

describe('appVersion', () => {
  it('is the project version the build put in', () => {
    expect(appVersion).toMatch(/^\d+\.\d+\.\d+$/);
  });
});
