// A queued change as it goes on the wire: a gesture with its row base, or a text change as the
// text mutation carrying splices from its base words (or the whole words when the splices would
// be larger than an upload's threshold), with the base named the way the service can check it.
//
// Single-threaded: runs inside one step of the engine.

import { hashText } from "../../hash";
import type { Pend, PendText } from "../disk/contract";
import { diffEdits } from "../edits";
import { lastSeq, rowKey, type Mutation, type Row } from "../model";
import { copyOwn, putOwn } from "../own";
import { TEXT_MUTATION } from "../text";
import { UPLOAD_OVER_STRING } from "../uploads";
import { utf8Bytes } from "../../utf8";
import { heldAt, resolveDone, type LandedMove } from "./bases";
import type { Batch } from "./batch";

/** What `wire` needs to know of the request being built. */
export interface WireContext {
  b: Batch;
  /** k -> the change as this request carries it so far. */
  inRequest: ReadonlyMap<number, Pend>;
  /** Text key -> the k of the field's last change in this request so far. */
  lastOfField: ReadonlyMap<string, number>;
  /** The rows this device's landed changes moved (undefined: nothing can be vouched for). */
  landed: Map<string, LandedMove[]> | undefined;
}

function textKeyOf(t: PendText): string {
  return t.kind + "\0" + t.id + "\0" + t.field;
}

/** The row base as sent, or undefined for none. */
export function wireBase(p: Pend, c: WireContext): Record<string, unknown> | undefined {
  const base = p.base;
  if (base === undefined || "acked" in base) return undefined;
  if ("lost" in base) return { lost: true };
  if ("afterK" in base) {
    const key = rowKey(base.row.kind, base.row.id);
    const acked = c.b.get<Row>("rows", key);
    const rest = acked === undefined ? 0 : lastSeq(acked);
    if (c.inRequest.has(base.afterK)) {
      const from = heldAt(c.landed, key, rest);
      return from === undefined ? { row: base.row } : { prev: true, from };
    }
    const j = c.b.get<Pend>("pend", base.afterK);
    if (j !== undefined && j.state === "done") {
      const rev = heldAt(c.landed, key, rest, j.k);
      return rev === undefined ? { row: base.row } : { rev };
    }
    return { row: base.row };
  }
  if ("rev" in base) return { rev: base.rev };
  return { row: base.row };
}

/** The text base as sent: over the change before it in this request, at a rev, or its words. */
export function wireTextBase(t: PendText, c: WireContext): Record<string, unknown> {
  const base = t.base;
  if ("lost" in base) return { rev: base.rev, hash: base.hash };
  if ("afterK" in base) {
    const under = c.inRequest.get(base.afterK);
    if (under !== undefined && c.lastOfField.get(textKeyOf(t)) === base.afterK) {
      const hash = under.text?.mine === t.baseText && under.text.hash !== undefined ? under.text.hash : hashText(t.baseText);
      return { prev: true, hash };
    }
    const j = c.b.get<Pend>("pend", base.afterK);
    if (j?.text !== undefined && j.state === "done" && j.text.mine === t.baseText) {
      const done = resolveDone(j);
      if ("rev" in done) return { rev: done.rev, hash: done.hash };
    }
    return { text: t.baseText, hash: hashText(t.baseText) };
  }
  if ("text" in base) {
    const out: Record<string, unknown> = { text: base.text, hash: base.hash };
    if (typeof base.rev === "number") out.rev = base.rev;
    return out;
  }
  return { rev: base.rev, hash: base.hash };
}

/** One queued change as the request carries it. */
export function wire(p: Pend, c: WireContext): Mutation {
  const mutation: Mutation = { id: p.mid, name: p.name, args: p.args };
  if (p.text !== undefined) {
    const t = p.text;
    const args = copyOwn(p.args);
    args.kind = t.kind;
    args.id = t.id;
    args.field = t.field;
    const base = wireTextBase(t, c);
    if ("lost" in t.base) {
      args.lost = true;
      args.change = { base, whole: t.mine };
    } else {
      const edits = diffEdits(t.baseText, t.mine);
      const text = JSON.stringify(edits);
      args.change = text.length * 3 > UPLOAD_OVER_STRING && utf8Bytes(text) > UPLOAD_OVER_STRING ? { base, whole: t.mine } : { base, edits };
    }
    mutation.name = TEXT_MUTATION;
    mutation.args = args as Mutation["args"];
  }
  const base = wireBase(p, c);
  if (base !== undefined) mutation.base = base;
  if (p.atomic !== undefined) mutation.atomic = p.atomic;
  for (const key of Object.keys(p.stamps ?? {})) putOwn(mutation as unknown as Record<string, unknown>, key, (p.stamps as Record<string, unknown>)[key]);
  mutation.made = p.changed ?? p.at;
  return mutation;
}
