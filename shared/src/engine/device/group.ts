// An atomic group: members run in turn over the view, each over the ones before it; the members
// of one door group land all or none, and a group that fails is kept whole in the refused store
// with its words, the failing member with its own reason and the others "atomic".
//
// Single-threaded: every function runs inside one step of the engine.

import { hashText } from "../../hash";
import { utf8Over } from "../../utf8";
import type { Pend } from "../disk/contract";
import type { Unit } from "../live";
import { ATOMIC_MAX_BYTES, ATOMIC_MAX_MUTATIONS, kindOf, lastSeq, rowKey, TEXT_MOVED } from "../model";
import { TEXT_MUTATION } from "../text";
import { Batch } from "./batch";
import { based, keptRefused, textBase } from "./bases";
import type { EngineFrame } from "./engine";
import { checkGesture, holding, retireIn } from "./gestures";
import { midOf, nextK, placeFor, pressUnit } from "./press";
import { textArgs } from "./saves";
import type { Applied, GroupAnswer, GroupMember, GroupOptions, Unchanged } from "./types";

/** Each member's door group: a name, or undefined for a lone change. */
function doorsOf(members: readonly GroupMember[], atDoor: boolean): (string | undefined)[] {
  return members.map((m) => (m.door === false ? undefined : typeof m.door === "string" ? m.door : atDoor ? "" : undefined));
}

/** Refuses members the engine will not run, and door groups whose members are apart, before any step. */
function checkMembers(e: EngineFrame, members: readonly GroupMember[], doors: readonly (string | undefined)[]): void {
  for (const m of members) if (m.text === undefined) checkGesture(e, m.name, "a text change is a member's `text`");
  const ended = new Set<string>();
  for (let i = 0; i < doors.length; i++) {
    const d = doors[i];
    const before = i > 0 ? doors[i - 1] : undefined;
    if (before !== undefined && before !== d) ended.add(before);
    if (d !== undefined && ended.has(d)) throw new Error(`engine: the members of door group "${d}" come one after another`);
  }
}

interface Member {
  p: Pend;
  door: string | undefined;
  asked: string[];
  unit?: Unit;
  answer?: Applied | Unchanged;
  weight: number;
}

/** An atomic group of gestures and saves, run and landed in one step. */
export async function mutateGroup(e: EngineFrame, members: readonly GroupMember[], opts: GroupOptions = {}): Promise<GroupAnswer> {
  const doors = doorsOf(members, opts.atDoor !== false);
  checkMembers(e, members, doors);
  return e.run(async () => {
    const counts = new Map<string, number>();
    for (const d of doors) if (d !== undefined) counts.set(d, (counts.get(d) ?? 0) + 1);
    let fail: { index: number; reason: string } | undefined;
    for (const n of counts.values()) if (n > ATOMIC_MAX_MUTATIONS) fail = { index: -1, reason: "too_large" };

    await e.catchUp();
    const b = new Batch(e.disk);
    const retired = retireIn(e, b, opts.retire ?? []);
    const keys: string[] = [];
    for (const m of members) if (m.text !== undefined) keys.push(`${m.text.kind}\0${m.text.id}\0${m.text.field}`);
    if (keys.length > 0) await e.readWords(keys);
    e.live.begin();
    const inserted: Unit[] = [];
    let undo: (() => void) | undefined;
    const putBack = (): void => {
      for (const u of inserted.reverse()) e.live.remove(u);
      inserted.length = 0;
      const rework = undo;
      undo = undefined;
      rework?.();
    };
    try {
      if (retired) undo = await e.rework(b.pend(e.queued.list));

      // Every member that expects words must still see them.
      for (let i = 0; i < members.length; i++) {
        const m = members[i] as GroupMember;
        if (m.text === undefined || m.expect === undefined) continue;
        const shown = await e.textNow(m.text.kind, m.text.id, m.text.field);
        if (shown !== m.expect) {
          e.abandon(putBack);
          return { status: "refused", index: i, reason: TEXT_MOVED, mids: [] };
        }
      }

      const run: Member[] = [];
      for (let i = 0; i < members.length; i++) {
        const m = members[i] as GroupMember;
        const k = nextK(e, b);
        const p: Pend = { k, mid: midOf(e, k), name: m.text === undefined ? m.name : TEXT_MUTATION, args: m.text === undefined ? m.args : textArgs(m.args), state: "unsent", at: e.now() };
        if (m.stamps !== undefined) p.stamps = m.stamps;
        if (m.local !== undefined) p.local = m.local;
        const member: Member = { p, door: doors[i], asked: m.text === undefined ? (m.hold ?? []).map((r) => rowKey(r.kind, r.id)) : [], weight: 0 };
        run.push(member);
        let failed: string | undefined;
        if (m.text !== undefined) {
          const { kind, id, field, words } = m.text;
          const shown = await shownFor(e, run, kind, id, field);
          const last = lastFor(e, run, kind, id, field);
          const cap = kindOf(e.app.kinds, kind)?.textMaxBytes;
          if (shown === undefined) {
            p.text = { kind, id, field, mine: words, base: { text: "", hash: hashText("") }, baseText: "" };
            failed = "no_text";
          } else {
            const captured = m.captured as { text: string; rev?: number; afterK?: number } | undefined;
            const { base, baseText } = textBase(e, b, { kind, id, field }, shown, last, captured, m.lost);
            const acked = e.rowsMap.get(rowKey(kind, id));
            p.text = { kind, id, field, mine: words, base, baseText, over: acked === undefined ? 0 : lastSeq(acked) };
            if (cap !== undefined && utf8Over(words, cap)) failed = "too_large";
          }
        }
        if (fail !== undefined) continue;
        if (failed !== undefined) {
          fail = { index: i, reason: failed };
          continue;
        }
        const place = placeFor(e, k);
        const base = based(e, b, e.live.view(place), e.step({ ...p }).mutation, m.text !== undefined);
        if (base !== undefined) p.base = base;
        const unit = await pressUnit(e, [e.step(p)], place);
        const ran = unit.rans[0];
        if (ran === undefined || "refused" in ran) {
          fail = { index: i, reason: ran !== undefined && "refused" in ran ? ran.refused : "fault" };
          continue;
        }
        if (ran.touched.length === 0) {
          member.answer = ran.partial === undefined ? { status: "unchanged" } : { status: "unchanged", partial: ran.partial };
          continue;
        }
        e.live.insert(unit);
        inserted.push(unit);
        member.unit = unit;
        member.weight = ran.weight ?? 0;
        const applied: Applied = { status: "applied", mid: p.mid, touched: ran.touched };
        if (ran.partial !== undefined) applied.partial = ran.partial;
        if (ran.annotations !== undefined) applied.annotations = ran.annotations;
        if (ran.beyond !== undefined) applied.beyond = ran.beyond;
        member.answer = applied;
      }

      const queued = run.filter((m) => m.unit !== undefined);
      if (fail === undefined) {
        const weights = new Map<string, { n: number; bytes: number }>();
        for (const m of queued) {
          if (m.door === undefined) continue;
          const w = weights.get(m.door) ?? { n: 0, bytes: 0 };
          w.n++;
          w.bytes += m.weight;
          weights.set(m.door, w);
        }
        for (const w of weights.values()) if (w.n > 1 && w.bytes > ATOMIC_MAX_BYTES) fail = { index: -1, reason: "too_large" };
      }
      const answers = run.map((m) => m.answer as Applied | Unchanged);

      if (opts.dryRun === true) {
        e.abandon(putBack);
        if (fail !== undefined) return { status: "refused", index: fail.index, reason: fail.reason, mids: [] };
        return queued.length > 0 ? { status: "applied", members: answers } : { status: "unchanged", members: answers };
      }
      if (fail !== undefined) {
        e.abandon(putBack);
        const kept = new Batch(e.disk);
        kept.put("meta", "meta", b.get("meta", "meta"));
        run.forEach((m, i) => {
          const reason = fail === undefined || fail.index === -1 || fail.index === i ? (fail?.reason ?? "atomic") : "atomic";
          const q: Pend = { ...m.p };
          delete q.base;
          kept.put("refused", q.k, keptRefused(q, reason));
        });
        await e.land(kept);
        return { status: "refused", index: fail.index, reason: fail.reason, mids: run.map((m) => m.p.mid) };
      }
      if (queued.length === 0) {
        e.abandon(putBack);
        return { status: "unchanged", members: answers };
      }

      // Holds by unit: each door group, each lone member, and the other lone members together.
      const units = new Map<string, Member[]>();
      run.forEach((m, i) => {
        if (m.unit === undefined) return;
        const lone = members[i]?.door === false;
        const name = m.door !== undefined ? "door:" + m.door : lone ? "lone:" + i : "rest";
        const list = units.get(name) ?? [];
        list.push(m);
        units.set(name, list);
      });
      let held = false;
      let free = false;
      for (const [name, list] of units) {
        const touched = new Set<string>();
        for (const m of list) for (const t of (m.answer as Applied).touched) touched.add(rowKey(t.kind, t.id));
        const asked = [...new Set(list.flatMap((m) => m.asked))];
        const waits = holding(e, b, list[0]?.p as Pend, touched, asked);
        const atomicId = name.startsWith("door:") && list.length > 1 ? e.newId() : undefined;
        list.forEach((m, index) => {
          const q: Pend = { ...m.p };
          if (waits.held !== undefined) {
            q.held = waits.held;
            q.rows = waits.rows as string[];
            if (waits.asked !== undefined) q.asked = waits.asked;
          }
          if (atomicId !== undefined) q.atomic = { id: atomicId, index, of: list.length };
          b.put("pend", q.k, q);
        });
        if (waits.held !== undefined) held = true;
        else free = true;
      }
      b.app(opts.app);
      await e.land(b, { undo: putBack, begun: true });
      if (free) e.tell(e.onWork, false);
      const out: GroupAnswer = { status: "applied", members: answers };
      if (held) out.held = true;
      return out;
    } catch (err) {
      if (inserted.length > 0 || undo !== undefined) e.abandon(putBack);
      throw err;
    }
  });
}

/** The words a member sees: an earlier member's when one wrote them, else what the device shows. */
async function shownFor(e: EngineFrame, run: readonly Member[], kind: string, id: string, field: string): Promise<string | undefined> {
  const earlier = run.some((m) => m.unit?.texts.has(`${kind}\0${id}\0${field}`) === true);
  if (earlier) return e.live.textAsync(kind, id, field);
  return e.textNow(kind, id, field);
}

/** The field's last pending text change, the group's earlier members included. */
function lastFor(e: EngineFrame, run: readonly Member[], kind: string, id: string, field: string): Pend | undefined {
  for (let i = run.length - 2; i >= 0; i--) {
    const m = run[i] as Member;
    const t = m.p.text;
    if (m.unit !== undefined && t !== undefined && t.kind === kind && t.id === id && t.field === field) return m.p;
  }
  return e.lastText(kind, id, field);
}
