// The fuzzy matcher's scores kept by text searched and by distinct key text. Most key texts recur
// across a fleet (a user name, a tag list, a host pattern), so a search scores each distinct text
// once, not once per record; the scores of a search text are kept for the next time it is typed
// (the single letters and digits always, the last few others while room lasts), so that the first
// letter typed into the empty box, and a letter taken back, cost no matching at all. A score
// depends only on the search text and the key text, so nothing kept goes stale when records
// change: a changed record simply points at other key texts, scored when first met.
//
// The scores are those of fuzzysort's keyed search over the records themselves (the reference
// matcher in search.ts), key by key, and a record matches exactly when it would match there:
// without a space some key holds the text's letters in order; with spaces every word of the text
// is found so in some key.
import fuzzysort from 'fuzzysort';
import type { SearchItem } from './query';

export const SEARCH_KEYS = ['name', 'host', 'user', 'tagText', 'notes'] as const;
const KEYS = SEARCH_KEYS.length;

type Prepared = ReturnType<typeof fuzzysort.prepare>;

/** Texts this cache scores itself: printable ASCII without the characters fuzzysort rewrites. */
const PLAIN_TEXT = /^[\x21-\x7e]+( [\x21-\x7e]+)*$/;
const REWRITTEN = /[\\"`]/;
/** Words of a text this cache follows (one bit each in the masks). */
const MAX_WORDS = 24;

export function cachedText(text: string): boolean {
  return PLAIN_TEXT.test(text) && !REWRITTEN.test(text) && words(text).length <= MAX_WORDS;
}

const words = (text: string) => [...new Set(text.toLowerCase().split(' '))];

// ---- distinct key texts ------------------------------------------------------------------

/** The distinct texts of one key: id by text, and each text prepared for the matcher. */
class KeyTexts {
  readonly ids = new Map<string, number>();
  readonly prepared: Prepared[] = [];
  id(text: string): number {
    if (!text) return -1;
    let id = this.ids.get(text);
    if (id === undefined) {
      id = this.prepared.length;
      this.ids.set(text, id);
      this.prepared.push(fuzzysort.prepare(text));
    }
    return id;
  }
}

let keyTexts: KeyTexts[] = SEARCH_KEYS.map(() => new KeyTexts());
let generation = 0;
// The text ids of each record (its key texts don't change: a changed connection is a new record).
const recordIds = new WeakMap<SearchItem, { generation: number; ids: Int32Array }>();

/** The ids of a record's five key texts (-1 for an empty one). */
export function textIds(item: SearchItem): Int32Array {
  const known = recordIds.get(item);
  if (known && known.generation === generation) return known.ids;
  const ids = new Int32Array(KEYS);
  for (let k = 0; k < KEYS; k++) ids[k] = keyTexts[k].id(item[SEARCH_KEYS[k]]);
  recordIds.set(item, { generation, ids });
  return ids;
}

/** Prepares the records of `items` from `start` until `deadline` (performance.now()); the next index. */
export function prepareSome(items: readonly SearchItem[], start: number, deadline: number): number {
  let i = start;
  while (i < items.length) {
    textIds(items[i++]);
    if ((i & 63) === 0 && performance.now() >= deadline) break;
  }
  return i;
}

/**
 * Forgets every key text and score once far more texts are kept than `live` records can use
 * (texts of records long since changed or gone), beyond `slack` texts; whether it did.
 */
export function trimKeyTexts(live: number, slack = 10_000): boolean {
  const kept = keyTexts.reduce((n, t) => n + t.prepared.length, 0);
  if (kept <= 2 * KEYS * live + slack) return false;
  keyTexts = SEARCH_KEYS.map(() => new KeyTexts());
  generation++;
  scoresByText.clear();
  return true;
}

// ---- scores by search text ---------------------------------------------------------------

const COMPUTED = 0x80000000;

/** The scores of one search text: per key, per text id, the score and the words found. */
class TextScores {
  readonly words: string[];
  readonly all: number; // the mask of every word
  readonly scores: Float64Array[] = [];
  readonly masks: Uint32Array[] = [];
  constructor(readonly text: string) {
    this.words = text.includes(' ') ? words(text) : [];
    this.all = this.words.length ? 2 ** this.words.length - 1 : 1;
    for (let k = 0; k < KEYS; k++) {
      this.scores.push(new Float64Array(Math.max(16, keyTexts[k].prepared.length)));
      this.masks.push(new Uint32Array(Math.max(16, keyTexts[k].prepared.length)));
    }
  }

  /** Room for every text id of key `k`. */
  fit(k: number): void {
    const n = keyTexts[k].prepared.length;
    if (this.masks[k].length >= n) return;
    const size = Math.max(n, this.masks[k].length * 2);
    const s = new Float64Array(size);
    s.set(this.scores[k]);
    const m = new Uint32Array(size);
    m.set(this.masks[k]);
    this.scores[k] = s;
    this.masks[k] = m;
  }

  /** Scores the texts `ids` of key `k` (none of them scored yet): a text without spaces. */
  score(k: number, ids: readonly number[]): void {
    const prepared = keyTexts[k].prepared;
    const scores = this.scores[k];
    const masks = this.masks[k];
    for (const id of ids) {
      const r = fuzzysort.single(this.text, prepared[id]);
      scores[id] = r ? r.score : 0;
      masks[id] = COMPUTED | (r ? 1 : 0);
    }
  }

  /**
   * Scores the texts `ids` of key `k` for a text with spaces, given the words each holds. A
   * key's score then counts the words it holds, and the keyed search alone scores that way: a
   * second key holding the whole text lets every key text be reported.
   */
  scoreWords(k: number, ids: readonly number[], wordMasks: readonly number[]): void {
    const prepared = keyTexts[k].prepared;
    const scores = this.scores[k];
    const masks = this.masks[k];
    const whole = fuzzysort.prepare(this.text);
    fuzzysort.go(this.text, ids as number[], {
      keys: [(id: number) => prepared[id], () => whole] as unknown as string[],
      limit: 0,
      scoreFn: (r) => {
        scores[r.obj as unknown as number] = r[0].score;
        return 0;
      },
    });
    for (let i = 0; i < ids.length; i++) masks[ids[i]] = COMPUTED | wordMasks[i];
  }
}

const LETTERS = 'abcdefghijklmnopqrstuvwxyz0123456789';
const RECENT_TEXTS = 12;
// Insertion order is use order: the oldest texts other than single letters go first.
const scoresByText = new Map<string, TextScores>();

function scoresOf(text: string): TextScores {
  const key = text.toLowerCase();
  let s = scoresByText.get(key);
  if (s) {
    scoresByText.delete(key);
    scoresByText.set(key, s);
    return s;
  }
  s = new TextScores(key);
  scoresByText.set(key, s);
  let others = 0;
  for (const t of scoresByText.keys()) if (!(t.length === 1 && LETTERS.includes(t))) others++;
  for (const t of scoresByText.keys()) {
    if (others <= RECENT_TEXTS) break;
    if (t.length === 1 && LETTERS.includes(t)) continue;
    scoresByText.delete(t);
    others--;
  }
  return s;
}

/**
 * The kept scores of the longest text that a text without spaces extends. A key text that the
 * shorter text does not match cannot match the longer one (a match holds the text's letters in
 * order, and those of the shorter text come first), so it need not be matched again: typing one
 * more letter matches only the key texts that matched before it.
 */
function prefixScores(text: string): TextScores | undefined {
  if (text.includes(' ')) return undefined;
  for (let n = text.length - 1; n > 0; n--) {
    const s = scoresByText.get(text.slice(0, n));
    if (s) return s;
  }
  return undefined;
}

/** Makes sure `s` has scored the key texts of the records `ids` (their text ids). */
function scoreRecords(s: TextScores, ids: readonly Int32Array[]): void {
  const missing: number[][] = SEARCH_KEYS.map(() => []);
  const prefix = prefixScores(s.text);
  for (let k = 0; k < KEYS; k++) s.fit(k);
  for (const r of ids) {
    for (let k = 0; k < KEYS; k++) {
      const id = r[k];
      if (id >= 0 && s.masks[k][id] === 0) {
        const before = prefix?.masks[k];
        if (before && id < before.length && before[id] === COMPUTED) {
          s.masks[k][id] = COMPUTED; // the shorter text found no match here: score 0
          continue;
        }
        s.masks[k][id] = 1; // asked for once: scored below
        missing[k].push(id);
      }
    }
  }
  for (let k = 0; k < KEYS; k++) if (missing[k].length) s.score(k, missing[k]);
}

/**
 * Calls `found` for every record of `items` that matches `text` (a text `cachedText` accepts),
 * in the order of `items`, with its five key scores; `found` must not keep the array.
 */
export function matchCached(
  text: string,
  items: readonly SearchItem[],
  found: (item: SearchItem, keyScores: ArrayLike<number>) => void,
): void {
  const s = scoresOf(text);
  const ids: Int32Array[] = new Array(items.length);
  for (let i = 0; i < items.length; i++) ids[i] = textIds(items[i]);
  let hits = ids;
  let hitItems = items;
  if (!s.words.length) scoreRecords(s, ids);
  else {
    // Which words each key text holds, from each word's own scores (a word typed before, or a
    // letter scored ahead, is already there); a record matches when its keys hold every word.
    const wordScores = s.words.map((w) => scoresOf(w));
    for (const w of wordScores) scoreRecords(w, ids);
    hits = [];
    const matching: SearchItem[] = [];
    const missing: number[][] = SEARCH_KEYS.map(() => []);
    const missingMasks: number[][] = SEARCH_KEYS.map(() => []);
    for (let k = 0; k < KEYS; k++) s.fit(k);
    for (let i = 0; i < items.length; i++) {
      const r = ids[i];
      let mask = 0;
      for (let k = 0; k < KEYS; k++) {
        const id = r[k];
        if (id < 0) continue;
        for (let w = 0; w < wordScores.length; w++) if (wordScores[w].masks[k][id] & 1) mask |= 1 << w;
      }
      if (mask !== s.all) continue;
      hits.push(r);
      matching.push(items[i]);
      for (let k = 0; k < KEYS; k++) {
        const id = r[k];
        if (id < 0 || s.masks[k][id] !== 0) continue;
        let keyMask = 0;
        for (let w = 0; w < wordScores.length; w++) if (wordScores[w].masks[k][id] & 1) keyMask |= 1 << w;
        if (!keyMask) {
          s.masks[k][id] = COMPUTED; // holds no word: no match, score 0
          continue;
        }
        s.masks[k][id] = 1; // asked for once: scored below
        missing[k].push(id);
        missingMasks[k].push(keyMask);
      }
    }
    hitItems = matching;
    for (let k = 0; k < KEYS; k++) if (missing[k].length) s.scoreWords(k, missing[k], missingMasks[k]);
  }

  const keyScores = new Float64Array(KEYS);
  const all = s.all;
  for (let i = 0; i < hitItems.length; i++) {
    const r = hits[i];
    let mask = 0;
    for (let k = 0; k < KEYS; k++) {
      const id = r[k];
      if (id < 0) {
        keyScores[k] = 0;
        continue;
      }
      mask |= s.masks[k][id];
      keyScores[k] = s.scores[k][id];
    }
    if ((mask & all) === all) found(hitItems[i], keyScores);
  }
}

/** Scores every key text for each single letter and digit not yet scored, until `deadline`; whether all are. */
export function scoreLettersAhead(deadline: number): boolean {
  for (const letter of LETTERS) {
    let s = scoresByText.get(letter);
    if (!s) {
      s = new TextScores(letter);
      scoresByText.set(letter, s);
    }
    for (let k = 0; k < KEYS; k++) {
      s.fit(k);
      const n = keyTexts[k].prepared.length;
      const masks = s.masks[k];
      const missing: number[] = [];
      for (let id = 0; id < n; id++) if (masks[id] === 0) missing.push(id);
      if (missing.length) s.score(k, missing);
    }
    if (performance.now() >= deadline) return letter === LETTERS[LETTERS.length - 1];
  }
  return true;
}
