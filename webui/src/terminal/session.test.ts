import { describe, expect, it } from 'vitest';
import type { SessionHandlers } from '../api';
import type { TabStatus } from '../lib/tabs';
import type { ForwardStatus, SessionEvent } from '../types';
import { ACK_STEP } from './acks';
import { TerminalSession, type Question, type SessionApi } from './session';

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

/** A native side under the test's control: every call is recorded, opens and writes wait. */
function rig() {
  const calls: [string, ...unknown[]][] = [];
  const opens: { handlers: SessionHandlers; answer: Deferred<string>; closed: boolean }[] = [];
  const writes: Deferred<null>[] = [];
  const api: SessionApi = {
    sshOpen(connectionId, size, handlers) {
      calls.push(['open', connectionId, size]);
      const answer = deferred<string>();
      const entry = { handlers, answer, closed: false };
      opens.push(entry);
      return { result: answer.promise, close: () => (entry.closed = true) };
    },
    sshWrite(id, data) {
      calls.push(['write', id, data]);
      const d = deferred<null>();
      writes.push(d);
      return d.promise;
    },
    sshResize: async (id, size) => void calls.push(['resize', id, size]),
    sshReply: async (id, value, save) => void calls.push(['reply', id, value, save]),
    sshClose: async (id) => void calls.push(['close', id]),
    sshAck: async (id, parsed) => void calls.push(['ack', id, parsed]),
  };
  const out: (string | Uint8Array)[] = [];
  /** The emulator's parse callbacks of written output, run by the test in order. */
  const parses: (() => void)[] = [];
  const statuses: TabStatus[] = [];
  const view = {
    question: null as Question | null,
    forwards: [] as ForwardStatus[],
    connected: null as string | null,
    reloads: 0,
    focuses: 0,
  };
  const session = new TerminalSession(api, 'c1', {
    write: (d, parsed) => {
      out.push(d);
      if (parsed) parses.push(parsed);
    },
    size: () => ({ cols: 80, rows: 24 }),
    status: (s) => statuses.push(s),
    question: (q) => (view.question = q),
    forwards: (f) => (view.forwards = f),
    connectedSession: (id) => (view.connected = id),
    reload: () => view.reloads++,
    focus: () => view.focuses++,
  });
  const event = (i: number, e: SessionEvent) => opens[i].handlers.onEvent(e);
  const text = () => out.filter((x): x is string => typeof x === 'string').join('');
  const parse = (n = parses.length) => parses.splice(0, n).forEach((p) => p());
  const acks = () => calls.filter((c) => c[0] === 'ack');
  return { api, calls, opens, writes, out, text, statuses, view, session, event, parse, acks };
}

describe('terminal session', () => {
  it('connects, sends typed text once the id is known, and reports status', async () => {
    const r = rig();
    r.session.connect();
    expect(r.calls[0]).toEqual(['open', 'c1', { cols: 80, rows: 24 }]);
    r.session.input('ignored while connecting');
    r.event(0, { type: 'connected' });
    expect(r.statuses.at(-1)).toBe('connected');
    expect(r.view.reloads).toBe(1);
    expect(r.view.connected).toBeNull(); // the id is not known yet
    r.session.input('ls\r');
    expect(r.calls.filter((c) => c[0] === 'write')).toEqual([]);
    r.opens[0].answer.resolve('S1');
    await tick();
    expect(r.view.connected).toBe('S1');
    expect(r.calls.filter((c) => c[0] === 'write')).toEqual([['write', 'S1', 'ls\r']]);
  });

  it('collects keys typed during a slow write into one next write, in order', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    r.event(0, { type: 'connected' });
    r.session.input('a');
    r.session.input('b');
    r.session.input('c');
    expect(r.calls.filter((c) => c[0] === 'write')).toEqual([['write', 'S1', 'a']]);
    r.writes[0].resolve(null);
    await tick();
    expect(r.calls.filter((c) => c[0] === 'write')).toEqual([
      ['write', 'S1', 'a'],
      ['write', 'S1', 'bc'],
    ]);
  });

  it('a failed write stops the loop silently; the next keystroke sends again', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    r.event(0, { type: 'connected' });
    r.session.input('a');
    r.session.input('b');
    r.writes[0].reject('boom');
    await tick();
    expect(r.writes.length).toBe(1);
    r.session.input('c');
    expect(r.calls.filter((c) => c[0] === 'write').at(-1)).toEqual(['write', 'S1', 'bc']);
  });

  it('writes events as terminal text', async () => {
    const r = rig();
    r.session.connect();
    r.event(0, { type: 'status', message: 'Connecting to web…' });
    r.event(0, { type: 'banner', message: 'Welcome\nto web\r\n' });
    expect(r.text()).toBe('\x1b[90mConnecting to web…\x1b[0m\r\nWelcome\r\nto web\r\n');
    const bytes = new Uint8Array([104, 105]);
    r.opens[0].handlers.onOutput(bytes, bytes.length);
    expect(r.out.at(-1)).toBe(bytes);
  });

  it.each([
    [0, '\r\n\x1b[90mConnection closed.\x1b[0m\r\n', 'closed'],
    [null, '\r\n\x1b[90mConnection closed.\x1b[0m\r\n', 'closed'],
    [130, '\r\n\x1b[90mConnection closed (exit status 130).\x1b[0m\r\n', 'closed'],
  ])('a clean end with exit status %j', async (exitStatus, line, status) => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    r.event(0, { type: 'connected' });
    r.event(0, { type: 'closed', error: null, exitStatus });
    expect(r.text()).toBe(line + '\x1b[90mPress Enter to reconnect.\x1b[0m\r\n');
    expect(r.statuses.at(-1)).toBe(status);
    expect(r.view.connected).toBeNull();
    expect(r.opens[0].closed).toBe(true);
  });

  it('an end with an error is red and sets the error status', () => {
    const r = rig();
    r.session.connect();
    r.event(0, { type: 'closed', error: 'Connection refused', exitStatus: null });
    expect(r.text()).toBe('\r\n\x1b[31mConnection refused\x1b[0m\r\n\x1b[90mPress Enter to reconnect.\x1b[0m\r\n');
    expect(r.statuses.at(-1)).toBe('error');
  });

  it('ssh_open failing offers a retry on Enter; other keys are dropped', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.reject('connection not found');
    await tick();
    expect(r.text()).toBe('\x1b[31mconnection not found\x1b[0m\r\n\x1b[90mPress Enter to retry.\x1b[0m\r\n');
    expect(r.statuses.at(-1)).toBe('error');
    r.session.input('x');
    expect(r.opens.length).toBe(1);
    r.session.input('\r');
    expect(r.opens.length).toBe(2);
    expect(r.statuses.at(-1)).toBe('connecting');
  });

  it('reconnecting drops the old attempt: its output, events and late session', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    r.event(0, { type: 'connected' });
    r.event(0, { type: 'forwards', forwards: [fwd('f1')] });
    r.event(0, { type: 'closed', error: 'reset', exitStatus: null });
    r.session.input('\r');
    expect(r.opens.length).toBe(2);
    expect(r.view.forwards).toEqual([]);
    const before = r.out.length;
    r.opens[0].handlers.onOutput(new Uint8Array([1]), 1);
    r.event(0, { type: 'status', message: 'late' });
    expect(r.out.length).toBe(before);
  });

  it('a session that opens after its attempt was superseded is closed at once', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.reject('x');
    await tick();
    r.session.input('\r');
    r.session.dispose();
    r.opens[1].answer.resolve('LATE');
    await tick();
    expect(r.calls).toContainEqual(['close', 'LATE']);
    expect(r.opens[1].closed).toBe(true);
  });

  it('closing a connecting pane closes the session ssh_open returns afterwards', async () => {
    const r = rig();
    r.session.connect();
    r.session.dispose();
    r.opens[0].answer.resolve('S9');
    await tick();
    expect(r.calls).toContainEqual(['close', 'S9']);
  });

  it('disposing a connected pane closes its session', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    r.session.dispose();
    expect(r.calls).toContainEqual(['close', 'S1']);
  });

  it('cancelling before ssh_open answers drops the attempt and closes its late session', async () => {
    const r = rig();
    r.session.connect();
    r.event(0, { type: 'status', message: 'Connecting to web…' });
    r.event(0, { type: 'prompt', message: 'Password:', echo: false, saveLabel: null, server: null });
    r.session.answer('typed too early');
    r.session.cancel();
    expect(r.statuses.at(-1)).toBe('closed');
    expect(r.opens[0].closed).toBe(true);
    expect(r.view.focuses).toBe(2);
    expect(r.text()).toBe(
      '\x1b[90mConnecting to web…\x1b[0m\r\n\r\n\x1b[90mConnection cancelled.\x1b[0m\r\n' + '\x1b[90mPress Enter to reconnect.\x1b[0m\r\n',
    );
    const written = r.out.length;
    r.event(0, { type: 'connected' });
    r.opens[0].handlers.onOutput(new Uint8Array([1]), 1);
    r.opens[0].answer.resolve('LATE');
    await tick();
    expect(r.out.length).toBe(written);
    expect(r.statuses.at(-1)).toBe('closed');
    expect(r.calls).toContainEqual(['close', 'LATE']);
    // The answer held for the cancelled attempt never reaches its session.
    expect(r.calls.some((c) => c[0] === 'reply')).toBe(false);
    r.session.input('\r');
    expect(r.opens.length).toBe(2);
    expect(r.statuses.at(-1)).toBe('connecting');
  });

  it('cancelling a session that ssh_open has told closes it at once and drops its question', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    r.event(0, {
      type: 'hostKey',
      host: 'h',
      port: 22,
      keyType: 'ssh-ed25519',
      fingerprint: 'SHA256:x',
      knownFingerprints: [],
      certificateMissing: false,
    });
    r.session.cancel();
    expect(r.calls).toContainEqual(['close', 'S1']);
    expect(r.view.question).toBeNull();
    expect(r.session.currentSession).toBeNull();
    expect(r.statuses.at(-1)).toBe('closed');
    // The engine sends no "closed" event for an attempt it gave up; a late one changes nothing.
    r.event(0, { type: 'closed', error: 'Cancelled', exitStatus: null });
    expect(r.statuses.at(-1)).toBe('closed');
    expect(r.text()).not.toContain('Cancelled');
  });

  it.each(['connected', 'closed', 'error'] as const)('cancel does nothing once the status is %s', async (status) => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('S1');
    await tick();
    if (status === 'connected') r.event(0, { type: 'connected' });
    else r.event(0, { type: 'closed', error: status === 'error' ? 'reset' : null, exitStatus: null });
    const before = { calls: r.calls.length, out: r.out.length, statuses: r.statuses.length };
    r.session.cancel();
    expect({ calls: r.calls.length, out: r.out.length, statuses: r.statuses.length }).toEqual(before);
    expect(r.session.status).toBe(status);
  });

  it('answers questions: dropped first, replied with the id, held until the id is known', async () => {
    const r = rig();
    r.session.connect();
    const q: Question = { type: 'prompt', message: 'Password:', echo: false, saveLabel: 'Save password', server: null };
    r.event(0, q);
    expect(r.view.question).toEqual(q);
    r.session.answer('hunter2', true);
    expect(r.view.question).toBeNull();
    expect(r.view.focuses).toBe(1);
    expect(r.calls.some((c) => c[0] === 'reply')).toBe(false);
    r.opens[0].answer.resolve('S1');
    await tick();
    expect(r.calls).toContainEqual(['reply', 'S1', 'hunter2', true]);
    r.event(0, {
      type: 'hostKey',
      host: 'h',
      port: 22,
      keyType: 'ssh-ed25519',
      fingerprint: 'SHA256:x',
      knownFingerprints: [],
      certificateMissing: false,
    });
    r.session.answer(null);
    expect(r.calls.at(-1)).toEqual(['reply', 'S1', null, false]);
  });

  it('a "closed" event drops the pending question', () => {
    const r = rig();
    r.session.connect();
    r.event(0, { type: 'prompt', message: 'User:', echo: true, saveLabel: null, server: null });
    r.event(0, { type: 'closed', error: 'Cancelled', exitStatus: null });
    expect(r.view.question).toBeNull();
  });

  it('resizes only while a session id is known, and ignores failures', async () => {
    const r = rig();
    r.session.connect();
    r.session.resize({ cols: 100, rows: 30 });
    expect(r.calls.some((c) => c[0] === 'resize')).toBe(false);
    r.opens[0].answer.resolve('S1');
    await tick();
    r.session.resize({ cols: 100, rows: 30 });
    expect(r.calls.at(-1)).toEqual(['resize', 'S1', { cols: 100, rows: 30 }]);
  });

  it('an OS detection reloads the shell data; a closed event before the id leaves no session', async () => {
    const r = rig();
    r.session.connect();
    r.event(0, { type: 'osDetected', osId: 'debian' });
    expect(r.view.reloads).toBe(1);
    r.event(0, { type: 'closed', error: 'auth failed', exitStatus: null });
    r.opens[0].answer.resolve('S1');
    await tick();
    expect(r.session.currentSession).toBeNull();
    r.session.input('x');
    expect(r.calls.some((c) => c[0] === 'write')).toBe(false);
  });

  it('acknowledges parsed output by running totals to the current session, held until its id is known', async () => {
    const r = rig();
    r.session.connect();
    r.event(0, { type: 'connected' });
    const chunk = (n: number) => new Uint8Array(n);
    // A step and a half arrives before ssh_open has told the id: parsed, but nowhere to go yet.
    r.opens[0].handlers.onOutput(chunk(ACK_STEP), ACK_STEP);
    r.opens[0].handlers.onOutput(chunk(ACK_STEP / 2), ACK_STEP / 2);
    r.parse();
    expect(r.acks()).toEqual([]);
    r.opens[0].answer.resolve('s1');
    await tick();
    expect(r.acks()).toEqual([['ack', 's1', ACK_STEP * 1.5]]);
    // Only what the emulator has parsed counts, and only once a further step is complete; output
    // given as text counts the bytes it stands for, not its length.
    const text = '\u00e9'.repeat(ACK_STEP / 8);
    r.opens[0].handlers.onOutput(text, ACK_STEP / 4);
    r.opens[0].handlers.onOutput(chunk(ACK_STEP), ACK_STEP);
    r.parse(1);
    expect(r.acks().length).toBe(1);
    r.parse(1);
    expect(r.acks().at(-1)).toEqual(['ack', 's1', ACK_STEP * 2.75]);
    expect(r.out.filter((o) => o instanceof Uint8Array).length).toBe(3);
    expect(r.out).toContain(text);
  });

  it('a new attempt counts its own output from zero; the old one is neither shown nor acknowledged', async () => {
    const r = rig();
    r.session.connect();
    r.opens[0].answer.resolve('s1');
    r.event(0, { type: 'connected' });
    await tick();
    r.opens[0].handlers.onOutput(new Uint8Array(ACK_STEP - 1), ACK_STEP - 1);
    r.event(0, { type: 'closed', error: null, exitStatus: null });
    r.session.input('\r');
    r.opens[1].answer.resolve('s2');
    r.event(1, { type: 'connected' });
    await tick();
    // Late output of the first session, and the parse of what it sent before, after the new attempt began.
    r.opens[0].handlers.onOutput(new Uint8Array(ACK_STEP), ACK_STEP);
    r.parse();
    expect(r.acks()).toEqual([]);
    r.opens[1].handlers.onOutput(new Uint8Array(ACK_STEP), ACK_STEP);
    r.parse();
    expect(r.acks()).toEqual([['ack', 's2', ACK_STEP]]);
    expect(r.out.filter((o) => o instanceof Uint8Array).length).toBe(2);
  });
});

function fwd(id: string): ForwardStatus {
  return {
    id,
    forward: { kind: 'local', bindHost: '', bindPort: 8080, destHost: 'db', destPort: 80 },
    saved: false,
    state: 'active',
    error: null,
  };
}
