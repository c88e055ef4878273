// An editor's save of a text field. The device never merges words itself: a save names the words
// it was typed over and the service merges. Saves of one sitting join the sitting's unsent change
// while nothing acked came between, so a person typing makes one change, not one per keystroke.
//
// Single-threaded: every function runs inside one step of the engine.

import { hashText, knownHashText } from "../../hash";
import { utf8Over } from "../../utf8";
import type { Pend, PendText } from "../disk/contract";
import { wellFormedText } from "../edits";
import { kindOf, lastSeq, rowKey, textKey, TEXT_MOVED, type JsonMap } from "../model";
import { putOwn } from "../own";
import { TEXT_MUTATION } from "../text";
import { Batch } from "./batch";
import { keptRefused, rebaseOff, textBase } from "./bases";
import type { EngineFrame } from "./engine";
import { holding, laidOver } from "./gestures";
import { midOf, nextK, trial } from "./press";
import type { Capture, Outcome, SaveOptions } from "./types";

/** The app's own arguments to a text change: a `change` key is the engine's. */
export function textArgs(args: JsonMap | undefined): JsonMap {
  const out: JsonMap = {};
  for (const key of Object.keys(args ?? {})) if (key !== "change") putOwn(out, key, (args as JsonMap)[key]);
  return out;
}

/** An editor's save: joined to its sitting's change, queued anew, kept refused, or unchanged; undefined when the device does not hold the field. */
export function saveText(e: EngineFrame, kind: string, id: string, field: string, typed: string, opts: SaveOptions = {}): Promise<Outcome | undefined> {
  return e.run(async () => {
    await e.catchUp();
    const words = wellFormedText(typed);
    const args = textArgs(opts.args);
    const extra = Object.keys(args).length > 0;
    const shown = await e.textNow(kind, id, field);
    if (shown === undefined) return undefined;
    if (opts.expect !== undefined && opts.expect !== shown) return { status: "refused", mid: "", reason: TEXT_MOVED };
    const fresh = opts.lost === undefined && (opts.captured === undefined || opts.captured.text === shown);
    if (fresh && words === shown && !extra) return { status: "unchanged" };

    const b = new Batch(e.disk);
    const made = (k: number, text: PendText): Pend => {
      const p: Pend = { k, mid: midOf(e, k), name: TEXT_MUTATION, args, state: "unsent", at: e.now(), text };
      if (opts.stamps !== undefined) p.stamps = opts.stamps;
      if (opts.local !== undefined) p.local = opts.local;
      return p;
    };
    const sitting = opts.sitting === undefined ? {} : { sitting: opts.sitting };
    const cap = kindOf(e.app.kinds, kind)?.textMaxBytes;
    if (cap !== undefined && utf8Over(words, cap)) {
      const k = nextK(e, b);
      const p = made(k, { kind, id, field, mine: words, base: { text: shown, hash: hashText(shown) }, baseText: shown, ...sitting });
      b.put("refused", k, keptRefused(p, "too_large"));
      await e.land(b);
      return { status: "refused", mid: p.mid, reason: "too_large" };
    }

    const last = e.lastText(kind, id, field);
    const acked = e.rowsMap.get(rowKey(kind, id));
    const over = acked === undefined ? 0 : lastSeq(acked);
    const joins =
      fresh &&
      last !== undefined &&
      last.state === "unsent" &&
      opts.sitting !== undefined &&
      last.text?.sitting === opts.sitting &&
      last.text.over === over &&
      e.live.lastChange(kind, id) === last.k;
    let p: Pend;
    if (joins && words === (last as Pend & { text: PendText }).text.baseText && !extra) {
      // The save typed back the words its sitting's change started from: that change goes.
      return offQueue(e, b, last as Pend);
    }
    if (joins) {
      const was = last as Pend & { text: PendText };
      const text: PendText = { ...was.text, mine: words };
      delete text.hash;
      const joinedArgs = e.app.joinArgs !== undefined ? e.app.joinArgs(was.args, args) : laidOver(was.args, args);
      p = { ...was, changed: e.now(), text, args: joinedArgs };
      if (opts.stamps !== undefined) p.stamps = opts.stamps;
      if (opts.local !== undefined) p.local = laidOver(was.local, opts.local);
    } else {
      const k = nextK(e, b);
      const capture = opts.captured === undefined ? undefined : (opts.captured as { text: string; rev?: number; afterK?: number });
      const { base, baseText } = textBase(e, b, { kind, id, field }, shown, last, capture, opts.lost);
      p = made(k, { kind, id, field, mine: words, base, baseText, ...sitting, over });
    }

    const t = await trial(e, b, p, false);
    if ("refused" in t.ran) {
      e.abandon(t.undo);
      const k = joins ? nextK(e, b) : p.k;
      b.put("refused", k, keptRefused({ ...t.p, k, mid: midOf(e, k) }, t.ran.refused));
      await e.land(b);
      return { status: "refused", mid: midOf(e, k), reason: t.ran.refused };
    }
    if (t.ran.touched.length === 0) {
      e.abandon(t.undo);
      return joins ? offQueue(e, b, last as Pend) : { status: "unchanged" };
    }
    const q = holding(e, b, t.p, t.touched, []);
    const hash = knownHashText(words);
    q.text = { ...(q.text as PendText) };
    if (hash === undefined) delete q.text.hash;
    else q.text.hash = hash;
    b.put("pend", q.k, q);
    b.app(opts.app);
    await e.land(b, { unit: t.unit, undo: t.undo, begun: true });
    const ended = !joins && last !== undefined && last.state === "unsent" && !e.queued.held.has(last.k) && last.text?.sitting !== opts.sitting;
    if (ended) e.tell(e.onWork, true);
    else if (q.held === undefined) e.tell(e.onWork, false);
    const out: Outcome = { status: "applied", mid: q.mid, touched: t.ran.touched };
    if (t.ran.beyond !== undefined) out.beyond = t.ran.beyond;
    if (q.held !== undefined) out.held = true;
    return out;
  });
}

/** A sitting's change undone by its own save leaves the queue. */
async function offQueue(e: EngineFrame, b: Batch, p: Pend): Promise<Outcome> {
  b.del("pend", p.k);
  rebaseOff(e, b, p.k, p);
  await e.land(b);
  return { status: "unchanged" };
}

/** What an editor's draft is made from now; undefined when the device does not show the field. */
export async function capture(e: EngineFrame, kind: string, id: string, field: string): Promise<Capture | undefined> {
  await e.ready();
  const shown = await e.textNow(kind, id, field);
  if (shown === undefined) return undefined;
  const last = e.lastText(kind, id, field);
  if (last !== undefined && last.text?.mine === shown && !e.live.textMovedAfter(textKey(kind, id, field), last.k)) return { text: shown, afterK: last.k };
  const acked = e.rowsMap.get(rowKey(kind, id))?.texts[field];
  if (acked !== undefined && e.live.textsOver.get(textKey(kind, id, field)) === undefined) return { text: shown, rev: acked.rev };
  return { text: shown };
}
