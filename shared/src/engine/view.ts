// One place of the live view: the acked rows with the changes of every unit before that place,
// and a scratch of the changes run here. A run reads through it (recording what it read, so the
// live view knows which units to run again) and writes into its scratch; its texts come from
// the last unit before the place that wrote them, else the acked words.
//
// Single-threaded; belongs to the thread that owns the live view.

import { hashText } from "../hash";
import { indexKeyOf, slotOf } from "./changedRows";
import { heldBytes } from "./held";
import type { Live, Ran, Step, TextPrint, Unit } from "./live";
import { lastBefore } from "./liveIndex";
import { kindOf, Refusal, RequestError, rowKey, splitRowKey, textKey, type Row } from "./model";
import { putOwn } from "./own";
import type { RowSource } from "./overlay";
import { runMutations, type Actor, type App } from "./run";
import { TEXT_MUTATION } from "./text";
import { ON_DISK, readWords, WordsNotRead, type Words } from "./words";

const NO_ROWS: ReadonlyMap<string, Row> = new Map();

/** The actor of runs without a known person. */
export const ANYONE: Actor = { uid: "", role: "owner" };

/** The live view at one place, with its own scratch of changes run here. */
export class View {
  private readonly rowsHere = new Map<string, Row | null>();
  private readonly textsHere = new Map<string, string>();
  private readonly byHere = new Map<string, number>();
  private readonly freshHere = new Set<string>();
  readonly reads = new Set<string>();
  /** The answers of the index reads: their rows count as read (keys worked out only when asked). */
  readonly listed: (readonly Row[])[] = [];
  readonly slots = new Set<string>();
  readonly kinds = new Set<string>();

  constructor(
    readonly live: Live,
    readonly place: number,
    private readonly record: boolean,
  ) {}

  /** The row as a writer before this place left it, its revisions shown as the acked row's unless a break. */
  private written(key: string): Row | null | undefined {
    const unit = lastBefore(this.live.writers.get(key), this.place);
    if (unit === undefined) return undefined;
    const row = unit.rows.get(key) as Row | null;
    if (row === null) return null;
    const breaks = this.live.breaks.get(key);
    const broken = breaks !== undefined && (breaks[0] as number) <= unit.ord;
    const acked = broken ? undefined : this.live.acked.rows.get(key);
    // Cached on the unit, and good while the acked row it was shown over is the same object.
    const cached = unit.shown.get(key);
    if (cached !== undefined && cached.broken === broken && cached.acked === acked) return cached.row;
    const shown = withRevs(row, acked);
    unit.shown.set(key, { broken, acked, row: shown });
    return shown;
  }

  private rowOf(key: string): Row | undefined {
    if (this.rowsHere.has(key)) return this.rowsHere.get(key) ?? undefined;
    const written = this.written(key);
    if (written !== undefined) return written ?? undefined;
    return this.live.acked.rows.get(key);
  }

  row(kind: string, id: string): Row | undefined {
    const key = rowKey(kind, id);
    if (this.record) this.reads.add(key);
    return this.rowOf(key);
  }

  private wordsOf(kind: string, id: string, field: string): Words | undefined {
    const key = rowKey(kind, id);
    if (this.rowOf(key) === undefined) return undefined;
    const tk = textKey(kind, id, field);
    const here = this.textsHere.get(tk);
    if (here !== undefined) return here;
    // A row made anew here has no other words; else the last unit before here that wrote them.
    if (this.freshHere.has(key)) return "";
    const unit = lastBefore(this.live.textWriters.get(tk), this.place);
    if (unit !== undefined) return unit.texts.get(tk);
    if (this.isBroken(key)) return "";
    return this.live.acked.texts.get(tk);
  }

  /** Whether the row shown here was made anew or removed by a writer before this place. */
  private isBroken(key: string): boolean {
    const breaks = this.live.breaks.get(key);
    return breaks !== undefined && (breaks[0] as number) < this.place;
  }

  text(kind: string, id: string, field: string): string | undefined {
    if (this.record) this.reads.add(rowKey(kind, id));
    const words = this.wordsOf(kind, id, field);
    if (words === ON_DISK) throw new WordsNotRead(textKey(kind, id, field));
    return words;
  }

  /** As `text`, for a run: words the view already read from the disk for runs are used. */
  private textForRun(kind: string, id: string, field: string): string | undefined {
    if (this.record) this.reads.add(rowKey(kind, id));
    const words = this.wordsOf(kind, id, field);
    if (words !== ON_DISK) return words;
    const tk = textKey(kind, id, field);
    const read = this.live.wordsRead.get(tk);
    if (read === undefined) throw new WordsNotRead(tk);
    return read;
  }

  async textAsync(kind: string, id: string, field: string): Promise<string | undefined> {
    const words = this.wordsOf(kind, id, field);
    if (words === ON_DISK) return readWords(this.live.acked.texts as Map<string, unknown>, textKey(kind, id, field));
    return words;
  }

  /** A text as it shows, nothing read from the disk: the words when they differ from the acked words, else the acked hash. */
  print(kind: string, id: string, field: string): TextPrint | undefined {
    if (this.rowOf(rowKey(kind, id)) === undefined) return undefined;
    const words = this.wordsOf(kind, id, field);
    const acked = this.live.acked.texts.get(textKey(kind, id, field));
    const hash = this.live.acked.rows.get(rowKey(kind, id))?.texts[field]?.hash ?? "";
    if (typeof words !== "string" || words === acked) return { acked: hash };
    // Acked words not in memory are told apart by their hash.
    if (typeof acked !== "string" && hashText(words) === hash) return { acked: hash };
    return words;
  }

  lastChange(kind: string, id: string): number | undefined {
    const key = rowKey(kind, id);
    if (this.byHere.has(key)) return this.byHere.get(key);
    const unit = lastBefore(this.live.writers.get(key), this.place);
    return unit?.by.get(key);
  }

  rows(kind: string): Row[] {
    if (this.record) this.kinds.add(kind);
    const out: Row[] = [];
    const seen = new Set<string>();
    for (const [key, row] of this.live.acked.rows) {
      if (row.kind !== kind) continue;
      seen.add(key);
      const now = this.rowOf(key);
      if (now !== undefined) out.push(now);
    }
    const written = [...(this.live.byKind.get(kind)?.keys() ?? []), ...this.rowsHere.keys()];
    for (const key of written) {
      if (seen.has(key) || splitRowKey(key)[0] !== kind) continue;
      seen.add(key);
      const now = this.rowOf(key);
      if (now !== undefined) out.push(now);
    }
    return out;
  }

  find(kind: string, index: string, key: string): Row[] {
    const fn = kindOf(this.live.app.kinds, kind)?.indexes?.[index];
    if (fn === undefined || typeof key !== "string") return this.rows(kind).filter((r) => fn !== undefined && indexKeyOf(fn, r) === key);
    const slot = slotOf(kind, index) + "\0" + key;
    if (this.record) this.slots.add(slot);
    const writers = this.live.writers;
    const here = this.rowsHere;
    // Every row answered counts as read; its changes reach this reader through the slot (the
    // old or the new row gives the key), so the answers are kept apart and not indexed one by one.
    // A row a unit before here wrote, or this run wrote, shows as written: answered from the
    // written pass below. Every other row shows as acked. So each row is answered by one pass
    // alone, in the acked index's order, then the written rows' (no map to merge them). A
    // writer list is sorted by place, so its first writer tells whether any stands before here.
    const place = this.place;
    const shownWritten = (rk: string): boolean => {
      if (here.size > 0 && here.has(rk)) return true;
      const first = writers.get(rk)?.[0];
      return first !== undefined && first.ord < place;
    };
    // The acked rows taken whole, then those shown as written squeezed out in place.
    const acked = this.live.ackedIndex()?.rows(kind, index, key) ?? NO_ROWS;
    const rows = Array.from(acked.values());
    let kept = 0;
    let at = 0;
    for (const rk of acked.keys()) {
      if (!shownWritten(rk)) rows[kept++] = rows[at] as Row;
      at++;
    }
    rows.length = kept;
    const bySlot = this.live.bySlot.get(slot);
    const written = (rk: string): void => {
      if (!shownWritten(rk)) return;
      const row = this.rowOf(rk);
      if (row === undefined || row.kind !== kind || indexKeyOf(fn, row) !== key) return;
      rows.push(row);
    };
    if (bySlot !== undefined) for (const rk of bySlot.keys()) written(rk);
    for (const rk of here.keys()) if (bySlot === undefined || !bySlot.has(rk)) written(rk);
    // The answer is this view's own (the run gets a copy), so it is kept as it is.
    if (this.record) this.listed.push(rows);
    return rows;
  }

  /** The row source of a run at this place: no past, words not fetched read as stand-ins. */
  source(): RowSource {
    return {
      row: (kind, id) => this.row(kind, id),
      text: (kind, id, field) => this.textForRun(kind, id, field) ?? "",
      textAt: () => null,
      rowAt: () => null,
      all: (kind) => this.rows(kind),
      find: (kind, index, key) => this.find(kind, index, key),
      standIns: true,
    };
  }

  /** Runs one step here and takes what it wrote into the scratch. */
  async apply(step: Step, device: string, actor: Actor, atPress: boolean, weigh: boolean): Promise<Ran> {
    let beyond: string | undefined;
    const live = this.live;
    const app: App = { ...live.app };
    if (actor.uid === ANYONE.uid || live.app.check === undefined) delete app.check;
    else if (!atPress) {
      const check = live.app.check.bind(live.app);
      app.check = async (mutation, who, reader) => {
        const word = await check(mutation, who, reader);
        if (typeof word === "string" && word !== "") beyond = word;
        return undefined;
      };
    }
    let mutation = step.mutation;
    if (step.words !== undefined && mutation.name === TEXT_MUTATION) {
      const args = mutation.args as { kind: string; id: string; field: string };
      const here = this.textForRun(args.kind, args.id, args.field) ?? "";
      const shown = this.row(args.kind, args.id);
      mutation = { ...mutation, args: { ...mutation.args, change: { base: { text: here, hash: hashText(here) }, whole: step.words } } };
      if (shown !== undefined) mutation.base = { row: shown };
      else delete mutation.base;
    }
    let answer;
    try {
      answer = await runMutations(app, this.source(), { device, mutations: [mutation] }, actor, 0, step.at, live.facts, atPress);
    } catch (e) {
      if (e instanceof RequestError) return { refused: e.code };
      if (e instanceof Refusal) return { refused: e.reason };
      throw e;
    }
    const entry = answer.entries[0];
    if (entry === undefined || entry.refused !== undefined) return { refused: entry?.refused ?? "fault" };
    for (const [key, row] of answer.overlay.rows.entries()) {
      const shown = this.rowOf(key);
      if (row === null) {
        this.rowsHere.set(key, null);
      } else {
        const fresh = shown === undefined;
        if (fresh) this.freshHere.add(key);
        this.rowsHere.set(key, fresh ? withRevs(row, undefined) : withRevsOf(row, shown));
      }
      this.byHere.set(key, step.k);
    }
    for (const [tk, words] of answer.overlay.texts) {
      const rk = tk.slice(0, tk.lastIndexOf("\0"));
      if (this.rowsHere.get(rk) === null) this.textsHere.delete(tk);
      else this.textsHere.set(tk, words);
    }
    const ran: Ran = { touched: entry.touched };
    if (entry.partial !== undefined) ran.partial = entry.partial;
    if (entry.annotations !== undefined) ran.annotations = entry.annotations;
    if (weigh) ran.weight = heldBytes(entry);
    if (beyond !== undefined) ran.beyond = beyond;
    return ran;
  }

  /**
   * The unit these steps make here: what the scratch wrote, unless the unit is not whole. The
   * view is spent: what it recorded and wrote moves into the unit (a unit of a listing reads
   * hundreds of rows, and copying them was a good part of its cost), so it is not used again.
   */
  unit(steps: readonly Step[], rans: Ran[], whole: boolean): Unit {
    const unit: Unit = {
      ord: this.place,
      steps: [...steps],
      reads: this.reads,
      listed: this.listed,
      slots: this.slots,
      kinds: this.kinds,
      rows: whole ? this.rowsHere : new Map(),
      texts: whole ? this.textsHere : new Map(),
      by: whole ? this.byHere : new Map(),
      rans,
      fresh: new Set(),
      blind: steps.every((s) => s.words !== undefined),
      shown: new Map(),
    };
    if (whole) for (const key of this.freshHere) if (this.rowsHere.get(key) !== null) unit.fresh.add(key);
    return unit;
  }
}

/** The row with the revisions of another (0 and no frev when there is none). */
export function withRevs(row: Row, revs: Row | undefined): Row {
  const texts: Row["texts"] = {};
  for (const f of Object.keys(row.texts)) {
    putOwn(texts, f, { rev: revs?.texts[f]?.rev ?? 0, hash: (row.texts[f] as { hash: string }).hash });
  }
  const out: Row = { kind: row.kind, id: row.id, values: row.values, mrev: revs?.mrev ?? 0, texts };
  if (revs?.frev !== undefined) out.frev = revs.frev;
  return out;
}

function withRevsOf(row: Row, shown: Row): Row {
  return withRevs(row, shown);
}
