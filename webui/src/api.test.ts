import { describe, expect, it } from 'vitest';
import { camelName, COMMANDS, createApi } from './api';
import { Dispatcher, type Transport } from './bridge';

function recordingTransport() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const dispatcher = new Dispatcher();
  const transport: Transport = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return null;
    },
    listen: (e, h) => dispatcher.listen(e, h),
    channel: (m) => dispatcher.channel(m),
  };
  return { calls, dispatcher, transport };
}

describe('call wrapper', () => {
  it('has one method per command, named in lower camel case, sending that command', async () => {
    expect(COMMANDS).toHaveLength(94);
    expect(new Set(COMMANDS).size).toBe(94);
    const { calls, transport } = recordingTransport();
    const api = createApi(transport) as unknown as Record<string, (...a: unknown[]) => unknown>;
    for (const cmd of COMMANDS) {
      const method = api[camelName(cmd)];
      expect(method, cmd).toBeTypeOf('function');
      const out = method('x', 'y', { onOutput() {}, onEvent() {} }, null);
      await ((out as { result?: Promise<unknown> })?.result ?? out);
      expect(calls.at(-1)!.cmd).toBe(cmd);
    }
  });

  it('sends arguments under their camelCase keys', async () => {
    const { calls, transport } = recordingTransport();
    const api = createApi(transport);
    await api.setMasterPassword('newpass12', null);
    await api.bulkTagConnections(['c1'], ['t1'], []);
    await api.renameTagKey('env', 'stage');
    expect(calls.map((c) => c.args)).toEqual([
      { current: null, password: 'newpass12' },
      { connectionIds: ['c1'], add: ['t1'], remove: [] },
      { oldKey: 'env', newKey: 'stage' },
    ]);
  });

  it('routes channel messages: bytes and text to output with their size, objects to events', async () => {
    const { calls, dispatcher, transport } = recordingTransport();
    const api = createApi(transport);
    const out: unknown[] = [];
    const call = api.sshOpen('c1', { cols: 80, rows: 24 }, { onOutput: (d, size) => out.push([d, size]), onEvent: (e) => out.push(e) });
    await call.result;
    const ref = calls[0].args.channel as { __channel: number };
    dispatcher.deliver(ref.__channel, new Uint8Array([104, 105]));
    dispatcher.deliver(ref.__channel, 'h\u00e9\u20ac', 6);
    // Text without its size counts its UTF-8 bytes.
    dispatcher.deliver(ref.__channel, '\u00e9!');
    dispatcher.deliver(ref.__channel, { type: 'connected' });
    call.close();
    dispatcher.deliver(ref.__channel, { type: 'closed', error: null, exitStatus: 0 });
    expect(out).toEqual([[new Uint8Array([104, 105]), 2], ['h\u00e9\u20ac', 6], ['\u00e9!', 3], { type: 'connected' }]);
  });

  it('subscribes to events without reading payloads and unsubscribes', async () => {
    const { dispatcher, transport } = recordingTransport();
    const api = createApi(transport);
    let n = 0;
    const off = await api.onDataChanged(() => n++);
    dispatcher.emit('data-changed');
    dispatcher.emit('network-changed');
    off();
    dispatcher.emit('data-changed');
    expect(n).toBe(1);
  });
});
