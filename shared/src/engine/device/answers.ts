// Sending the request out and taking the door's answer. Every status and code moves the queue
// on: a whole answer settles each change by its entry or its `gone` record, a request error
// takes the request apart (requests.ts), and a failure of the network leaves the request out to
// be sent again with the same bytes. An answer that names no fate for a change is counted; the
// third such answer to one request reads the log and lets the drain judge those changes, so a
// request can never be sent forever.
//
// `send` is not a step (the network call runs outside the queue); its follow-ups are steps
// that check `isOut`, so a late answer to an earlier send of a rebuilt request changes nothing.

import type { Out, OwnRead, Pend } from "../disk/contract";
import { lastSeq, rowKey, type Entry, type Mutation, type Row } from "../model";
import { wholeAnswer } from "../leanAnswer";
import { withUploads } from "../uploads";
import { heldAt, keptRefused, ownLanded, rebaseOff } from "./bases";
import { Batch } from "./batch";
import { drainInto, isEntry, landApplied } from "./drain";
import type { EngineFrame } from "./engine";
import { pull } from "./pull";
import { detailOf, isOut, landedSeqs, refuseMalformed, remint, unbuild, type SendResult } from "./requests";
import { leftOf, settleOwn } from "./settle";
import { syncOf, type AnswerFault } from "./syncState";

/** How many answers naming no fate for a change one request takes before the log is asked. */
export const FAULTS_BEFORE_LOG = 3;

export interface GoneRecord {
  id: string;
  seq: number;
  refused?: string;
  landed?: true;
}

function isGone(x: unknown): x is GoneRecord {
  if (typeof x !== "object" || x === null) return false;
  const g = x as Partial<GoneRecord>;
  return typeof g.id === "string" && typeof g.seq === "number" && Number.isSafeInteger(g.seq) && g.seq >= 1 && (g.refused === undefined || typeof g.refused === "string");
}

/** The request's answer read: entries and gone records that can be read, and the mids with no fate. */
export function readAnswer(out: Out, body: Record<string, unknown>, mutations: readonly Mutation[]): { entries: Entry[]; gone: GoneRecord[]; missing: string[] } {
  const rawEntries = body.entries;
  const rawGone = body.gone ?? [];
  // A lean answer leaves out what the request sent: made whole first, then every field checked.
  const leanOk = Array.isArray(rawEntries) && rawEntries.every((x) => typeof x === "object" && x !== null && !Array.isArray(x));
  const whole = !leanOk ? undefined : body.lean !== undefined ? wholeAnswer(rawEntries as Entry[], mutations) : (rawEntries as Entry[]);
  const entriesOk = whole !== undefined && whole.every(isEntry);
  const goneOk = Array.isArray(rawGone) && rawGone.every(isGone);
  const entries: Entry[] = entriesOk ? whole : [];
  const gone = goneOk ? (rawGone as GoneRecord[]) : [];
  const fated = new Set<string>();
  for (const entry of entries) fated.add(entry.mutation?.id);
  for (const g of gone) fated.add(g.id);
  const missing = mutations.map((m) => m.id).filter((id) => !fated.has(id));
  void out;
  return { entries, gone, missing };
}

/** The request that keeps being answered with no fate for a change: {n, mids, at}, until one is answered whole. */
export function answerFault(e: EngineFrame): AnswerFault | undefined {
  return syncOf(e).fault;
}

/** Sends the request and takes the answer. */
export async function send(e: EngineFrame, out: Out): Promise<SendResult> {
  let body = out.body;
  let answer: { status: number; body: Record<string, unknown> } | undefined;
  if (e.net.upload !== undefined) {
    const upload = e.net.upload.bind(e.net);
    try {
      const sent = await withUploads(body, (ups) => upload(ups), e.uploadsHeld);
      if (sent === "hold") return "hold";
      if (typeof sent === "object") {
        e.uploadWait = { code: sent.code, until: e.now() + Math.max(1, sent.wait) * 1000 };
        return "wait";
      }
      if (sent === "too_big") answer = { status: 413, body: { code: "too_big" } };
      else body = sent;
    } catch {
      return "retry";
    }
  }
  if (answer === undefined) {
    try {
      answer = await e.net.commit(body);
    } catch {
      return "retry";
    }
  }
  const status = answer.status;
  const ab = typeof answer.body === "object" && answer.body !== null ? answer.body : {};
  const code = typeof ab.code === "string" ? ab.code : typeof ab.error === "string" ? ab.error : "";
  const detail = detailOf(ab);
  const seen = landedSeqs(detail, out.ks.length) !== undefined;
  const landedSeen = async (): Promise<void> => {
    if (seen) await pull(e).catch(() => undefined);
  };
  if (status === 200) {
    e.full = undefined;
    e.uploadWait = undefined;
    e.uploadsHeld.landed(body);
    e.seeWatchers(ab);
    const mutations = (JSON.parse(out.body) as { mutations: Mutation[] }).mutations;
    const read = readAnswer(out, ab, mutations);
    const s = syncOf(e);
    let mend = false;
    if (read.missing.length > 0) {
      const count = (s.faults.get(out.n) ?? 0) + 1;
      s.faults.set(out.n, count);
      s.fault = { n: out.n, mids: read.missing, at: e.now() };
      e.tell(e.onQueue);
      const fault = new Error("the answer to request " + out.n + " has no entry for " + read.missing[0]);
      if (count < FAULTS_BEFORE_LOG) throw fault;
      try {
        await pull(e);
      } catch {
        throw fault;
      }
      mend = true;
    }
    await answered(e, out, read.entries, read.gone, mend);
    if (!isOut(e, out)) {
      s.faults.delete(out.n);
      if (s.fault !== undefined && s.fault.n === out.n) {
        s.fault = undefined;
        e.tell(e.onQueue);
      }
    }
    if (read.gone.length > 0) await pull(e).catch(() => undefined);
    return "done";
  }
  if (status === 409 && (code === "needs_base" || code === "out_of_order")) {
    if (code === "out_of_order" && !(typeof detail.last === "number" && Number.isInteger(detail.last) && detail.last >= 0)) return "retry";
    await unbuild(e, out, code, ab);
    await landedSeen();
    return "rebuilt";
  }
  if ((status === 403 && code === "device") || (status === 409 && code === "request_reused")) {
    await remint(e, out);
    return "rebuilt";
  }
  if (status === 400 && (code === "base_hash" || code === "edits" || code === "prev")) {
    await unbuild(e, out, "needs_base", ab, true);
    await landedSeen();
    return "rebuilt";
  }
  if ((status === 400 || (status === 413 && code !== "too_big")) && !seen) await pull(e).catch(() => undefined);
  if (status === 400) {
    await refuseMalformed(e, out, code, ab);
    await landedSeen();
    return "rebuilt";
  }
  if (status === 413) {
    const one = out.ks.length === 1 || oneGroup(e, out);
    const first = out.ks[0] as number;
    await unbuild(e, out, "too_big", ab);
    if (one && !seen) await refuseTooLarge(e, first);
    await landedSeen();
    return "rebuilt";
  }
  if (status === 409 && code === "storage_full") {
    e.full = { used: detail.used, limit: detail.limit, landed: detail.landed };
    if (seen || !(typeof detail.landed === "number" && detail.landed > 0)) await unbuild(e, out, "storage_full", ab);
    await landedSeen();
    return "full";
  }
  if (status === 409 && code === "upload_missing") {
    const digests = Array.isArray(detail.digests) ? detail.digests.filter((d): d is string => typeof d === "string") : typeof detail.digest === "string" ? [detail.digest] : [];
    e.uploadsHeld.missing(digests);
    return "retry";
  }
  if (status === 401 || status === 403 || status === 410) return "hold";
  if (status >= 400 && status < 500 && status !== 429) return "hold";
  return "retry";
}

function oneGroup(e: EngineFrame, out: Out): boolean {
  const ps = out.ks.map((k) => e.queued.get(k));
  const first = ps[0]?.atomic;
  return first !== undefined && ps.every((p) => p?.atomic?.id === first.id) && ps.length === first.of;
}

function refuseTooLarge(e: EngineFrame, k: number): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    const b = new Batch(e.disk);
    const p = b.get<Pend>("pend", k);
    if (p === undefined || p.state !== "unsent") return;
    const group = p.atomic === undefined ? [p] : b.pend(e.queued.list).filter((q) => q.atomic?.id === p.atomic?.id && q.state !== "done");
    for (const q of group) {
      b.del("pend", q.k);
      b.put("refused", q.k, keptRefused(q, "too_large"));
      rebaseOff(e, b, q.k, q, "too_large");
    }
    // The culprit has left: the changes behind it go at the full size again.
    if (b.get("meta", "split") !== undefined) b.del("meta", "split");
    await e.land(b);
  });
}

/** A whole answer taken: each change settled by its entry or its gone record; the drain runs. */
export function answered(e: EngineFrame, out: Out, entries: readonly Entry[], gone: readonly GoneRecord[], mend = false): Promise<void> {
  return e.run(async () => {
    await e.catchUp();
    if (!isOut(e, out)) return;
    const b = new Batch(e.disk);
    const byMid = new Map<string, Entry>();
    for (const entry of entries) byMid.set(entry.mutation.id, entry);
    const goneByMid = new Map<string, GoneRecord>();
    for (const g of gone) goneByMid.set(g.id, g);
    const read = (b.get<OwnRead>("meta", "ownRead") ?? {}) as OwnRead;
    const logSeq = e.meta.cursor;
    for (const k of out.ks) {
      const p = b.get<Pend>("pend", k);
      if (p === undefined) continue;
      const entry = byMid.get(p.mid);
      if (entry === undefined) {
        const g = goneByMid.get(p.mid);
        const said = read[String(k)];
        if (g === undefined) {
          if (!mend) throw new Error("the answer to request " + out.n + " has no entry for " + p.mid);
          if (said !== undefined) settleOwn(e, b, p, said);
          else b.put("pend", k, { ...p, state: "done", seq: Math.max(logSeq, 1), unseen: await leftOf(e, p) });
          continue;
        }
        if (said !== undefined && said.seq === g.seq) settleOwn(e, b, p, said);
        else if (g.refused !== undefined) settleOwn(e, b, p, { seq: g.seq, refused: g.refused });
        else if (g.landed === true) settleOwn(e, b, p, { seq: g.seq });
        else b.put("pend", k, { ...p, state: "done", seq: g.seq, unseen: await leftOf(e, p) });
        continue;
      }
      if (entry.refused !== undefined) {
        b.del("pend", k);
        b.put("refused", k, keptRefused(p, entry.refused));
        rebaseOff(e, b, k, p, entry.refused);
        continue;
      }
      const q: Pend = { ...p, state: "done", seq: entry.seq };
      delete q.unseen;
      const hash = p.text === undefined ? undefined : entry.touched.find((t) => t.kind === p.text?.kind && t.id === p.text.id)?.text?.[p.text.field]?.hash;
      if (hash !== undefined) q.hashAfter = hash;
      b.put("pend", k, q);
    }
    // Unsent changes based on a change just answered name the seq the service holds the row at.
    const answeredKs = new Set(out.ks);
    const landed = ownLanded(e, b, byMid);
    for (const p of b.pend(e.queued.list)) {
      if (p.state !== "unsent" || p.base === undefined || !("afterK" in p.base) || !answeredKs.has(p.base.afterK)) continue;
      const key = rowKey(p.base.row.kind, p.base.row.id);
      const acked = b.get<Row>("rows", key);
      const rev = heldAt(landed, key, acked === undefined ? 0 : lastSeq(acked), p.base.afterK);
      b.put("pend", p.k, { ...p, base: rev === undefined ? { row: p.base.row } : { rev, row: p.base.row } });
    }
    const cursor = e.meta.cursor;
    for (const entry of entries) if (entry.seq > cursor && b.get("inbox", entry.seq) === undefined) b.put("inbox", entry.seq, entry);
    b.del("meta", "out");
    if (b.get("meta", "ownRead") !== undefined) b.del("meta", "ownRead");
    if (b.get("meta", "split") !== undefined) b.del("meta", "split");
    const applied = await drainInto(e, b);
    await landApplied(e, b, applied);
  });
}
