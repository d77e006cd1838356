import { describe, expect, it } from 'vitest';
import { errorText } from './bridge';

describe('errorText', () => {
  it.each([
    ['Host is required', 'Host is required'],
    [new Error('boom'), 'boom'],
    [{ message: 'connection not found' }, 'connection not found'],
    [42, '42'],
  ])('%o -> %s', (input, want) => expect(errorText(input)).toBe(want));
});
