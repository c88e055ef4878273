// Joining a device copy's queue onto an engine's own: the copy's changes are numbered after the
// target's, and every base that names a change by number is renumbered or, when that change
// is not carried as pending, turned into the words or row it was typed over, so nothing a
// person wrote is lost and nothing is based on a change that will never land.
//
// Pure; callable from any thread.

import { hashText } from "../../hash";
import type { JsonMap } from "../model";
import { carriedOff } from "./carriedOff";
import type { Meta, Pend } from "./contract";
import { putOwn } from "../own";

export const LANDED_UNSEEN = "landed_unseen";

export interface QueueStores {
  meta?: Meta;
  pend: Iterable<Pend>;
  refused: Iterable<Pend>;
}

export interface Joined {
  meta: Meta;
  pend: Pend[];
  refused: Pend[];
  /** Old mutation id -> new one. */
  ids: Map<string, string>;
}

/** Rewrites `local.workspaceDependsOn` through the old-to-new mutation ids. */
export function relabelDependsOn(local: JsonMap | undefined, ids: ReadonlyMap<string, string>): JsonMap | undefined {
  const list = local?.workspaceDependsOn;
  if (local === undefined || !Array.isArray(list)) return local;
  const out: JsonMap = {};
  for (const key of Object.keys(local)) putOwn(out, key, local[key]);
  out.workspaceDependsOn = list.map((id: unknown) => (typeof id === "string" ? (ids.get(id) ?? id) : id));
  return out;
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

/** The source's changes numbered after the target's, their bases renumbered or made whole. */
export function joinQueue(target: QueueStores, source: QueueStores, relabel: (local: JsonMap | undefined, ids: ReadonlyMap<string, string>) => JsonMap | undefined = relabelDependsOn): Joined {
  const device = target.meta?.device ?? "";
  let next = target.meta?.nextK ?? 1;
  for (const p of [...target.pend, ...target.refused]) if (p.k >= next) next = p.k + 1;

  type Carry = { old: Pend; as: "pending" | "refused"; reason?: string };
  const carried: Carry[] = [];
  for (const p of source.pend) {
    if (p.state !== "done") carried.push({ old: p, as: "pending" });
    else if (p.unseen !== undefined) carried.push({ old: p, as: "refused", reason: LANDED_UNSEEN });
  }
  for (const p of source.refused) carried.push({ old: p, as: "refused", reason: p.reason });
  carried.sort((a, b) => a.old.k - b.old.k);

  const byOld = new Map<number, Carry>();
  const newK = new Map<number, number>();
  const ids = new Map<string, string>();
  for (const c of carried) {
    byOld.set(c.old.k, c);
    newK.set(c.old.k, next);
    ids.set(c.old.mid, `${device}.${next}`);
    next++;
  }
  const sourceByK = new Map<number, Pend>();
  for (const p of [...source.pend, ...source.refused]) sourceByK.set(p.k, p);
  const keepsBase = (k: number): boolean => {
    const c = byOld.get(k);
    return c !== undefined && c.reason !== LANDED_UNSEEN;
  };

  const pend: Pend[] = [];
  const refused: Pend[] = [];
  for (const c of carried) {
    const p = clone(c.old);
    p.k = newK.get(c.old.k) as number;
    p.mid = `${device}.${p.k}`;
    p.state = "unsent";
    delete p.seq;
    delete p.hashAfter;
    delete p.unseen;
    if (c.as === "refused") p.reason = c.reason as string;
    else delete p.reason;

    if (p.text !== undefined) {
      // Typed over a change now kept refused as landed unseen: take the base of the deepest
      // such change in the chain typed over the same text, whose words this one carries.
      const carried = carriedOff(p.text, (k) => (byOld.get(k)?.reason === LANDED_UNSEEN ? sourceByK.get(k)?.text : undefined));
      let base = carried.base;
      const baseText = carried.baseText;
      if ("afterK" in base) base = keepsBase(base.afterK) ? { afterK: newK.get(base.afterK) as number } : { text: baseText, hash: hashText(baseText) };
      p.text = { ...p.text, base: clone(base), baseText };
    }
    if (p.base !== undefined && "afterK" in p.base) {
      p.base = keepsBase(p.base.afterK) ? { afterK: newK.get(p.base.afterK) as number, row: p.base.row } : { row: p.base.row };
    }
    const local = relabel(p.local, ids);
    if (local === undefined) delete p.local;
    else p.local = local;
    (c.as === "pending" ? pend : refused).push(p);
  }
  const meta: Meta = { ...(target.meta ?? { device, nextN: 1, cursor: 0 }), nextK: next } as Meta;
  return { meta, pend, refused, ids };
}
