import { describe, expect, it } from 'vitest';
import { errorText, notBuiltYet } from './bridge';

describe('errorText', () => {
  it.each([
    ['Host is required', 'Host is required'],
    [new Error('boom'), 'boom'],
    [{ message: 'connection not found' }, 'connection not found'],
    [42, '42'],
  ])('%o -> %s', (input, want) => expect(errorText(input)).toBe(want));
});

describe('notBuiltYet', () => {
  it.each([
    ['update_status is not available in this version yet', 'update_status', true],
    [new Error('update_status is not available in this version yet'), 'update_status', true],
    // Another command's answer, or a real failure of this one, is not the expected answer.
    ['check_for_update is not available in this version yet', 'update_status', false],
    ['database error: disk I/O error', 'update_status', false],
    ['update_status is not available in this version yet!', 'update_status', false],
  ])('%o for %s -> %s', (input, cmd, want) => expect(notBuiltYet(input, cmd)).toBe(want));
});
