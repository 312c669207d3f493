import { describe, expect, it } from 'vitest';
import { appVersion } from './version';

describe('appVersion', () => {
  it('is the version the build was given', () => {
    expect(appVersion).toBe(process.env.TAVRIN_VERSION);
    expect(appVersion).toMatch(/^\d+\.\d+\.\d+$/);
  });
});
