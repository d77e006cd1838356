// The UI's side of the contract with the native side. test/contract.json is written by the native
// unit test UiContract (BC_UPDATE_FIXTURES=1 rewrites it): the command table's names and samples of
// every channel message, each variant with its optional values present and absent.
//
// The message types of types.ts are checked in two steps: the descriptors below must describe
// exactly those types (a compile-time check, run by `tsc --noEmit` in the web UI build), and the
// fixture's samples must show exactly the members and value kinds that the descriptors declare.
import { describe, expect, it } from 'vitest';
import { COMMANDS } from './api';
import type { CreatedInvite, DataChanged, ExposureReport, Invite, SessionEvent, TeamMember, TeamSummary, TransferEvent } from './types';
import contract from './test/contract.json';

type Kind =
  | 'string'
  | 'number'
  | 'boolean'
  | 'null'
  | { readonly oneOf: readonly string[] }
  | { readonly arrayOf: Kind }
  | { readonly object: Shape };
/** Each member with the kinds its value can take; every member is always present. */
type Shape = { readonly [member: string]: readonly Kind[] };

type KindType<K> = K extends 'string'
  ? string
  : K extends 'number'
    ? number
    : K extends 'boolean'
      ? boolean
      : K extends 'null'
        ? null
        : K extends { readonly oneOf: readonly (infer S)[] }
          ? S
          : K extends { readonly arrayOf: infer E }
            ? KindType<E>[]
            : K extends { readonly object: infer O }
              ? ShapeType<O>
              : never;
type ShapeType<S> = { -readonly [M in keyof S]: S[M] extends readonly (infer K)[] ? KindType<K> : never };
type Flat<T> = { [K in keyof T]: T[K] };
type Same<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
/**
 * The tags of a union tagged by "type" whose variant differs from the table of variants (tag value
 * -> members), or that only one side has: never when the two agree exactly.
 */
type Drifting<D, U extends { type: string }> =
  | {
      [V in keyof D & string]: Same<Flat<{ type: V } & ShapeType<D[V]>>, Extract<U, { type: V }>> extends true ? never : V;
    }[keyof D & string]
  | Exclude<U['type'], keyof D>;
/** Compiles only when no variant drifts; the compiler's error names the drifting tags. */
const noDrift = <Tags extends never>(): Tags[] => [];

const PORT_FORWARD = {
  kind: [{ oneOf: ['local', 'remote', 'dynamic'] }],
  bindHost: ['string'],
  bindPort: ['number'],
  destHost: ['string'],
  destPort: ['number'],
} as const satisfies Shape;

const FORWARD_STATUS = {
  id: ['string'],
  forward: [{ object: PORT_FORWARD }],
  saved: ['boolean'],
  state: [{ oneOf: ['starting', 'active', 'stopped', 'failed'] }],
  error: ['string', 'null'],
} as const satisfies Shape;

const SESSION_EVENTS = {
  status: { message: ['string'] },
  banner: { message: ['string'] },
  hostKey: {
    host: ['string'],
    port: ['number'],
    keyType: ['string'],
    fingerprint: ['string'],
    knownFingerprints: [{ arrayOf: 'string' }],
    certificateMissing: ['boolean'],
  },
  prompt: { message: ['string'], echo: ['boolean'], saveLabel: ['string', 'null'], server: ['string', 'null'] },
  connected: {},
  forwards: { forwards: [{ arrayOf: { object: FORWARD_STATUS } }] },
  osDetected: { osId: ['string', 'null'] },
  closed: { error: ['string', 'null'], exitStatus: ['number', 'null'] },
} as const satisfies Record<string, Shape>;

const TRANSFER_EVENTS = {
  progress: { transferred: ['number'], total: ['number'] },
  done: { transferred: ['number'] },
  cancelled: {},
  failed: { message: ['string'] },
} as const satisfies Record<string, Shape>;

const DATA_CHANGED = {
  lists: [{ arrayOf: { oneOf: ['teams', 'connections', 'tags', 'smartViews', 'credentials'] } }],
} as const satisfies Shape;
/** Compiles only when the descriptor describes DataChanged exactly (its member present). */
const dataChangedAgrees: Same<Flat<ShapeType<typeof DATA_CHANGED>>, Required<DataChanged>> = true;

const ROLE = { oneOf: ['ADMIN', 'EDITOR', 'READER'] } as const;
const TEAM_SUMMARY = {
  teamId: ['string'],
  name: ['string'],
  description: ['string'],
  isPersonal: ['boolean'],
  role: [ROLE, 'null'],
  members: ['number'],
} as const satisfies Shape;
const TEAM_MEMBER = {
  userId: ['string'],
  displayName: ['string'],
  role: [ROLE],
  fingerprint: ['string'],
  isMe: ['boolean'],
  addedByName: ['string', 'null'],
  createdAt: ['number'],
} as const satisfies Shape;
const INVITE = {
  id: ['string'],
  teamId: ['string'],
  role: [ROLE],
  createdAt: ['number'],
  expiresAt: ['number'],
  revoked: ['boolean'],
  usedByName: ['string', 'null'],
  usedAt: ['number', 'null'],
} as const satisfies Shape;
const CREATED_INVITE = { invite: [{ object: INVITE }], token: ['string'] } as const satisfies Shape;
const EXPOSURE_REPORT = {
  removed: [{ arrayOf: 'string' }],
  since: ['number', 'null'],
  credentials: [
    {
      arrayOf: {
        object: { id: ['string'], name: ['string'], credType: [{ oneOf: ['PASSWORD', 'KEY', 'AGENT'] }], rotated: ['boolean'] },
      },
    },
  ],
  dismissed: ['boolean'],
} as const satisfies Shape;
/** The answers of the team, member and invite commands, by the fixture's names. */
const TEAM_ANSWERS = {
  teamSummary: TEAM_SUMMARY,
  teamMember: TEAM_MEMBER,
  invite: INVITE,
  createdInvite: CREATED_INVITE,
  exposureReport: EXPOSURE_REPORT,
} as const satisfies Record<string, Shape>;
/** Compiles only when each descriptor describes its answer type exactly. */
const teamAnswersAgree: [
  Same<Flat<ShapeType<typeof TEAM_SUMMARY>>, TeamSummary>,
  Same<Flat<ShapeType<typeof TEAM_MEMBER>>, TeamMember>,
  Same<Flat<ShapeType<typeof INVITE>>, Invite>,
  Same<Flat<ShapeType<typeof CREATED_INVITE>>, CreatedInvite>,
  Same<Flat<ShapeType<typeof EXPOSURE_REPORT>>, ExposureReport>,
] = [true, true, true, true, true];

type KindSets = Map<string, Set<string>>;

function add(sets: KindSets, path: string, kind: string) {
  let set = sets.get(path);
  if (!set) sets.set(path, (set = new Set()));
  set.add(kind);
}

/** The kinds each member path may take, and the allowed texts of the enumerated ones. */
function declared(path: string, kinds: readonly Kind[], sets: KindSets, literals: Map<string, readonly string[]>) {
  for (const kind of kinds) {
    if (typeof kind === 'string') add(sets, path, kind);
    else if ('oneOf' in kind) {
      add(sets, path, 'string');
      literals.set(path, kind.oneOf);
    } else if ('arrayOf' in kind) {
      add(sets, path, 'array');
      declared(`${path}[]`, [kind.arrayOf], sets, literals);
    } else {
      add(sets, path, 'object');
      for (const [member, k] of Object.entries(kind.object)) declared(`${path}.${member}`, k, sets, literals);
    }
  }
}

function observed(path: string, value: unknown, sets: KindSets) {
  if (value === null) add(sets, path, 'null');
  else if (Array.isArray(value)) {
    add(sets, path, 'array');
    for (const v of value) observed(`${path}[]`, v, sets);
  } else if (typeof value === 'object') {
    add(sets, path, 'object');
    for (const [member, v] of Object.entries(value)) observed(`${path}.${member}`, v, sets);
  } else add(sets, path, typeof value);
}

function texts(path: string, value: unknown, out: Map<string, Set<string>>) {
  if (typeof value === 'string') add(out, path, value);
  else if (Array.isArray(value)) for (const v of value) texts(`${path}[]`, v, out);
  else if (value && typeof value === 'object') for (const [member, v] of Object.entries(value)) texts(`${path}.${member}`, v, out);
}

const sorted = (sets: KindSets) => Object.fromEntries([...sets].sort(([a], [b]) => a.localeCompare(b)).map(([p, s]) => [p, [...s].sort()]));

/**
 * Compares the samples of one tagged message family with its descriptors: the same variants, and
 * for every member path (nested ones included) the same set of value kinds. Returns the paths'
 * kinds on both sides and the enumerated texts that the descriptors do not allow.
 */
function compare(samples: unknown[], variants: Record<string, Shape>) {
  const want: KindSets = new Map();
  const literals = new Map<string, readonly string[]>();
  for (const [tag, shape] of Object.entries(variants)) declared(tag, [{ object: { type: ['string'], ...shape } }], want, literals);
  const got: KindSets = new Map();
  const seenTexts = new Map<string, Set<string>>();
  for (const sample of samples) {
    const tag = String((sample as { type?: unknown }).type);
    observed(tag, sample, got);
    texts(tag, sample, seenTexts);
  }
  const unknownTexts = [...literals].flatMap(([path, allowed]) =>
    [...(seenTexts.get(path) ?? [])].filter((t) => !allowed.includes(t)).map((t) => `${path}: ${t}`),
  );
  return { native: sorted(got), ui: sorted(want), unknownTexts };
}

describe('contract with the native side', () => {
  it('calls exactly the commands of the native command table', () => {
    expect([...COMMANDS].sort()).toEqual([...contract.commands].sort());
  });

  it('reaches the native side only through the call wrapper', () => {
    // COMMANDS types the wrapper's command argument; a call that bypassed the wrapper would
    // escape that check. Only the transport itself, the wrapper and the shell's own operations
    // (file dialogs and the home folder, which are not commands) may touch the bridge.
    const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    const reaching = Object.entries(sources)
      .filter(([, text]) => /\.invoke\(|messageHandlers|postMessage\(/.test(text))
      .map(([file]) => file)
      .sort();
    expect(reaching).toEqual(['./api.ts', './bridge.ts', './state/search.ts', './state/search.worker.ts', './terminal/shellops.ts']);
    // The search worker's two sides post to each other only: never to the bridge, never to a
    // native call.
    for (const file of ['./state/search.ts', './state/search.worker.ts']) {
      const text = sources[file];
      expect(text, file).not.toMatch(/\.invoke\(|messageHandlers|nativeBridge|from '\.\.\/bridge'|from '\.\/api'/);
      const own = file.endsWith('worker.ts') ? '(self as unknown as Worker).postMessage(' : 'this.worker?.postMessage(';
      expect(text.split('postMessage(').length, file).toBe(text.split(own).length);
    }
    const shellOps = [...sources['./terminal/shellops.ts'].matchAll(/shellOperation<[^(]*\(\s*'([a-z_]+)'/g)].map((m) => m[1]);
    expect([...new Set(shellOps)].sort()).toEqual(['dialog_open', 'dialog_save', 'home_folder']);
    expect(shellOps.filter((op) => contract.commands.includes(op))).toEqual([]);
  });

  it('session events: the native samples match the UI types member by member', () => {
    noDrift<Drifting<typeof SESSION_EVENTS, SessionEvent>>();
    const { native, ui, unknownTexts } = compare(contract.sessionEvents, SESSION_EVENTS);
    expect(native).toEqual(ui);
    expect(unknownTexts).toEqual([]);
  });

  it('data-changed payloads: null, or the lists by the names the UI knows, every one of them', () => {
    expect(dataChangedAgrees).toBe(true);
    expect(contract.dataChangedEvents[0]).toBeNull();
    const payloads = contract.dataChangedEvents.filter((p) => p !== null);
    const want: KindSets = new Map();
    const literals = new Map<string, readonly string[]>();
    declared('data', [{ object: DATA_CHANGED }], want, literals);
    const got: KindSets = new Map();
    const seen = new Map<string, Set<string>>();
    for (const p of payloads) {
      observed('data', p, got);
      texts('data', p, seen);
    }
    expect(sorted(got)).toEqual(sorted(want));
    expect([...(seen.get('data.lists[]') ?? [])].sort()).toEqual([...literals.get('data.lists[]')!].sort());
  });

  it('team, member and invite answers: the native samples match the UI types member by member', () => {
    expect(teamAnswersAgree).toEqual([true, true, true, true, true]);
    const answers = contract.teamAnswers as Record<string, unknown[]>;
    expect(Object.keys(answers).sort()).toEqual(Object.keys(TEAM_ANSWERS).sort());
    for (const [name, shape] of Object.entries(TEAM_ANSWERS)) {
      const want: KindSets = new Map();
      const literals = new Map<string, readonly string[]>();
      declared(name, [{ object: shape }], want, literals);
      const got: KindSets = new Map();
      const seen = new Map<string, Set<string>>();
      for (const sample of answers[name]) {
        observed(name, sample, got);
        texts(name, sample, seen);
      }
      expect(sorted(got), name).toEqual(sorted(want));
      for (const [path, allowed] of literals)
        expect(
          [...(seen.get(path) ?? [])].filter((t) => !allowed.includes(t)),
          path,
        ).toEqual([]);
    }
  });

  it('transfer events: the native samples match the UI types member by member', () => {
    noDrift<Drifting<typeof TRANSFER_EVENTS, TransferEvent>>();
    const { native, ui, unknownTexts } = compare(contract.transferEvents, TRANSFER_EVENTS);
    expect(native).toEqual(ui);
    expect(unknownTexts).toEqual([]);
  });
});
