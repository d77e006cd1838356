import { describe, expect, it } from 'vitest';
import { OutputAcks } from './acks';

describe('output acknowledgements', () => {
  it('sends the parsed total each time another step is complete', () => {
    const sent: number[] = [];
    const acks = new OutputAcks((n) => (sent.push(n), true), 100);
    for (const [bytes, expected] of [
      [60, []],
      [39, []],
      [1, [100]],
      [150, [100, 250]],
      [99, [100, 250]],
      [1, [100, 250, 350]],
    ] as [number, number[]][]) {
      acks.parsedBytes(bytes);
      expect(sent).toEqual(expected);
    }
  });

  it('a watermark that could not go is sent whole by the next try', () => {
    const sent: number[] = [];
    let open = false;
    const acks = new OutputAcks((n) => open && (sent.push(n), true), 100);
    acks.parsedBytes(120);
    acks.parsedBytes(130);
    acks.flush();
    expect(sent).toEqual([]);
    open = true;
    acks.flush();
    expect(sent).toEqual([250]);
    acks.flush();
    expect(sent).toEqual([250]);
  });
});
