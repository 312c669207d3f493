import { describe, expect, it } from 'vitest';
import { type DirectForm, canVerify, savedForm } from './directForm';

const empty = savedForm(undefined, undefined);
const saved = { id: 'own', baseUrl: 'https://api.example.com/v1', hasKey: true, models: ['m1', 'm2'] };

describe('the own-API form', () => {
  it('opens as the summary of a saved API, its key not in it', () => {
    expect(savedForm(saved, undefined)).toMatchObject({ editing: false, baseUrl: saved.baseUrl, apiKey: '', defaultModel: 'm1', changed: false });
    expect(empty).toMatchObject({ editing: true, baseUrl: '', verified: null });
  });

  it.each<[string, Partial<DirectForm>, typeof saved | undefined, boolean]>([
    ['an address and a typed key', { baseUrl: 'https://x.test', apiKey: 'k' }, undefined, true],
    ['no address', { baseUrl: '  ', apiKey: 'k' }, undefined, false],
    ['an address without a key', { baseUrl: 'https://x.test' }, undefined, false],
    ['the saved address, its key kept', { baseUrl: `${saved.baseUrl} ` }, saved, true],
    ['another address, the saved key', { baseUrl: 'https://other.test' }, saved, false],
    ['a verified API whose key is kept', { baseUrl: 'https://other.test', verified: { id: 'v', hasKey: true } }, saved, true],
  ])('verifies with %s: %s', (_, patch, stored, ok) => {
    expect(canVerify({ ...empty, ...patch }, stored)).toBe(ok);
  });
});
