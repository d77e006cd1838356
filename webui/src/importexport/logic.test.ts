import { describe, expect, it } from 'vitest';
import type { ImportCandidate } from '../types';
import { buildRequest, candidateAddress, extraTagParts, initialSelection, shownTags } from './logic';

const cand = (over: Partial<ImportCandidate> = {}): ImportCandidate => ({
  name: 'web',
  host: 'web.example',
  port: 22,
  username: null,
  tags: [],
  identityFile: null,
  proxyJump: null,
  duplicateOf: null,
  notes: '',
  portForwards: [],
  ...over,
});

describe('import dialog rules', () => {
  it('splits extra tags at blanks and commas and keeps only valid ones', () => {
    expect(extraTagParts('source:mobaxterm  site:home')).toEqual({ valid: ['source:mobaxterm', 'site:home'], allValid: true });
    expect(extraTagParts('a,b:c, x:y:z :bad')).toEqual({ valid: ['a', 'b:c'], allValid: false });
    expect(extraTagParts('   ')).toEqual({ valid: [], allValid: true });
  });

  it('selects every candidate that is not a duplicate at first', () => {
    expect([...initialSelection([cand(), cand({ duplicateOf: 'X' }), cand()])]).toEqual([0, 2]);
  });

  it('reads an address with user, port and jump host', () => {
    expect(candidateAddress(cand())).toBe('web.example');
    expect(candidateAddress(cand({ username: 'root', port: 2222, proxyJump: 'bastion' }))).toBe('root@web.example:2222 via bastion');
  });

  it('shows at most three valid tags', () => {
    expect(shownTags(cand({ tags: ['bad tag', 'a', 'b:c', 'd', 'e'] }))).toEqual(['a', 'b:c', 'd']);
  });

  it('sends the chosen candidates unchanged, and key import only when one names a key', () => {
    const list = [cand({ identityFile: '/k' }), cand({ name: 'db', extra: 1 } as Partial<ImportCandidate>)];
    const r = buildRequest(list, new Set([1]), 'x bad:tag:', true);
    expect(r).toEqual({ candidates: [list[1]], extraTags: ['x'], importIdentityFiles: false });
    expect(buildRequest(list, new Set([0, 1]), '', true).importIdentityFiles).toBe(true);
    expect(buildRequest(list, new Set([0]), '', false).importIdentityFiles).toBe(false);
  });
});
