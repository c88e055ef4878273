// The many-commit's run on a shelf's device: the person's standing first, library revisions,
// the editor's sitting, a trial of atomic plans, door groups, then each change (or group) run in
// order, refusals read and dismissed, applied writes gathered, new property types registered as
// one generated change, and the application effects written onto each applied change.
//
//   checks ─► standing ─► prepare ─► trial? ─► doors ─► run groups / lone changes ─► register
//          ─► effects and local notes ─► answer
//
// Single-threaded: runs as one task of the local commit's serial queue, with the refreshes of
// every shelf on the device held until it ends.

import type { DeviceEngine, GroupMember, Outcome, Tried } from "../../../shared/src/engine/device";
import { TEXT_MOVED, type JsonMap, type Row } from "../../../shared/src/engine/model";
import { ownOf, putOwn } from "../../../shared/src/engine/own";
import { notesApp } from "../../../shared/src/notesApp/app";
import { notesKindOf, ROW_KINDS } from "../../../shared/src/notesApp/kinds";
import { readPropertyTypes } from "../../../shared/src/notesApp/args";
import { recordOf, SETTINGS_ID } from "../../../shared/src/records";
import { pendingRecordOf, shelfCacheBridge, type PendingRecord } from "../shelfCache";
import { cacheRow, NOTE_EDIT, openShelfOf, orderOfMid, type OpenShelf } from "./shelves";
import { checkOptions } from "./checks";
import { mirrorBaseAppWrites, withListBase } from "./mirrorBase";
import { cutParts, DOOR_MAX_MEMBERS, fits, memberWireSize, type Sized } from "./doors";
import { accountHolding, localCommitPorts, readOnly, sittingsNow, standingOf, tellAccessRefused } from "./ports";
import { registrationsOf, type NoteWrite } from "./propertyTypes";
import type { AppliedChange, AppliedWrite, CommitResult, Effect, ManyOptions, SubmittedMutation } from "./types";
import { workspaceStep } from "./workspaceStep";

const ROW_KIND_SET: ReadonlySet<string> = new Set(ROW_KINDS);
/** Arguments of a body save that are the page's, not the save's own. */
const NOT_SAVE_ARGS = new Set(["id", "content", "patch", "baseHash", "base", "propertyTypeCandidates", "over"]);
const ACCESS_REASONS = new Set(["no_grant", "owner_only"]);

export function notOnDevice(shelfId: string): Error {
  return new Error(`shelf ${shelfId} is not on this device: there is nothing to write it to`);
}

/** Whether the notes app runs a change of this name (a body save is the device's own). */
export function knownMutation(name: string): boolean {
  return name === NOTE_EDIT || ownOf(notesApp.mutators, name) !== undefined;
}

interface Prepared {
  index: number;
  m: SubmittedMutation;
  name: string;
  args: JsonMap;
  stamps: JsonMap;
  local: JsonMap;
  sitting?: string;
}

interface Ran {
  p: Prepared;
  mid: string;
  k: number;
  touched: { kind: string; id: string }[];
  generated?: true;
}

/** Refuses a read-only shelf's changes, logging and telling the access listeners once. */
function refuseReadOnly(shelfId: string, mutations: readonly SubmittedMutation[]): CommitResult {
  if (mutations.length > 0) {
    console.info("[access] refused on a shelf shared to read:", mutations.map((m) => m.name).join(", "));
    tellAccessRefused(shelfId, "read_only");
  }
  return { applied: [], refused: mutations.map((_, index) => ({ index, reason: "read_only" })) };
}

/** The options' checks, in order, before anything is written; answers the device or an early answer. */
export function precheck(mutations: readonly SubmittedMutation[], shelfId: string, options: ManyOptions): { shelf: OpenShelf } | { answer: CommitResult } {
  checkOptions(mutations, options, { shelfId, accountId: accountHolding(shelfId) });
  options.application?.assertCurrent?.();
  const reason = options.validate?.();
  if (reason !== undefined) return { answer: { applied: [], refused: mutations.map((_, index) => ({ index, reason })) } };
  if (mutations.length === 0) return { answer: { applied: [], refused: [] } };
  if (readOnly(standingOf(shelfId))) return { answer: refuseReadOnly(shelfId, mutations) };
  const shelf = openShelfOf(shelfId);
  if (shelf === undefined) throw notOnDevice(shelfId);
  return { shelf };
}

/** Sets the device's actor to the person's standing when it differs. */
export async function followStandingOn(engine: DeviceEngine, shelfId: string): Promise<boolean> {
  const actor = standingOf(shelfId);
  if (JSON.stringify(engine.actorNow ?? null) === JSON.stringify(actor)) return false;
  await engine.setActor(actor);
  return true;
}

/** The library a change names, and the libraries it depends on (for `libraryRevs`). */
function librariesOf(shelfId: string, name: string, args: JsonMap): string[] {
  const libraryOfRecord = (kind: string): string | undefined => {
    const id = args.id;
    const row = typeof id === "string" ? cacheRow(shelfId, kind, id) : undefined;
    return typeof row?.libraryId === "string" ? row.libraryId : undefined;
  };
  const out: (string | undefined)[] = [];
  const kind = name.split(".")[0] ?? "";
  const op = name.slice(kind.length + 1);
  if ((kind === "note" || kind === "file") && op === "create") {
    out.push(typeof args.libraryId === "string" ? args.libraryId : typeof args.folderId === "string" ? args.folderId : undefined);
  } else if ((kind === "note" || kind === "file") && op === "move") {
    out.push(libraryOfRecord(kind), typeof args.libraryId === "string" ? args.libraryId : undefined);
  } else if ((kind === "note" || kind === "file") && op === "setProperties") out.push(libraryOfRecord(kind));
  return [...new Set(out.filter((id): id is string => id !== undefined))];
}

function withLibraryRevs(shelfId: string, name: string, args: JsonMap): JsonMap {
  if (args.libraryRevs !== undefined) return args;
  const revs: JsonMap = {};
  let any = false;
  for (const id of librariesOf(shelfId, name, args)) {
    const folder = cacheRow(shelfId, "folder", id);
    if (folder === undefined || folder.deleted === true || typeof folder.library !== "string") continue;
    // A library's id is any text, "__proto__" included: each is the map's own member.
    putOwn(revs, id, folder.rev);
    any = true;
  }
  return any ? { ...args, libraryRevs: revs } : args;
}

function saveArgs(args: JsonMap): JsonMap {
  const out: JsonMap = {};
  for (const key of Object.keys(args)) if (!NOT_SAVE_ARGS.has(key)) out[key] = args[key];
  return out;
}

function prepare(shelfId: string, mutations: readonly SubmittedMutation[], options: ManyOptions): Prepared[] {
  const operation = options.application?.operation;
  const sessionId = operation?.sessionId;
  let sitting: { id: string; start: number } | undefined;
  if (sessionId !== undefined) {
    const note = mutations.find((m) => m.name === NOTE_EDIT)?.args.id;
    sitting = sittingsNow().touch(sessionId, shelfId, typeof note === "string" ? note : undefined);
  }
  return mutations.map((m, index) => {
    const stamps: JsonMap = {};
    const start = m.sessionStart ?? sitting?.start;
    if (start !== undefined) stamps.sessionStart = start;
    if (m.sealed === true) stamps.sealed = true;
    if (m.cause !== undefined) stamps.cause = m.cause as JsonMap[string];
    const local: JsonMap = {};
    if (options.workspace === true || options.onWorkspaceApplied !== undefined) local.workspaceTracked = true;
    if ((m.name === "note.create" || m.name === NOTE_EDIT) && options.application !== undefined && typeof m.args.content === "string") local.acceptedContent = m.args.content;
    if (options.workspaceDependsOn !== undefined) local.workspaceDependsOn = options.workspaceDependsOn;
    const p: Prepared = { index, m, name: m.name, args: withLibraryRevs(shelfId, m.name, m.args), stamps, local };
    if (sitting !== undefined) p.sitting = sitting.id;
    return p;
  });
}

function tryOf(p: Prepared): Parameters<DeviceEngine["tryChanges"]>[0][number] {
  if (p.name === NOTE_EDIT) {
    const id = String(p.args.id);
    const words = typeof p.args.content === "string" ? p.args.content : undefined;
    return words === undefined ? { text: { kind: "note", id, field: "body" }, args: saveArgs(p.args), stamps: p.stamps } : { text: { kind: "note", id, field: "body", words }, args: saveArgs(p.args), stamps: p.stamps };
  }
  return { name: p.name, args: p.args, stamps: p.stamps };
}

interface RunState {
  engine: DeviceEngine;
  shelfId: string;
  options: ManyOptions;
  atomic: boolean;
  refused: { index: number; reason: string }[];
  rowRefused: { index: number; refused: Record<string, string[]> }[];
  ran: Ran[];
  /** A lone change carries the exit-draft writes itself. */
  single: boolean;
  /** Each change holds its own row until it is released. */
  hold: boolean;
  /** A note's words before the first save of this run touched them (what undo puts back). */
  priors: Map<string, string>;
}

function note(s: RunState, index: number, reason: string): void {
  s.refused.push({ index, reason });
  if (ACCESS_REASONS.has(reason)) tellAccessRefused(s.shelfId, reason);
}

/** Lets a refusal at the press go from the device's refused store: the commit answers it instead. */
async function dismissMid(engine: DeviceEngine, mid: string): Promise<void> {
  const k = orderOfMid(mid);
  if (Number.isFinite(k) && engine.change(k)?.reason !== undefined) await engine.dismiss(k);
}

function partialOf(partial: Record<string, { kind: string; id: string }[]> | undefined): Record<string, string[]> | undefined {
  if (partial === undefined) return undefined;
  const out: Record<string, string[]> = {};
  for (const reason of Object.keys(partial)) out[reason] = (partial[reason] ?? []).map((r) => r.kind + ":" + r.id);
  return out;
}

/** Keeps a note's words as they were before this run first saved over them. */
async function keepPrior(s: RunState, id: string): Promise<void> {
  if (s.priors.has(id)) return;
  const words = await s.engine.text("note", id, "body");
  if (words !== undefined) s.priors.set(id, words);
}

/** One change alone: a body save as text, any other through `mutate`. */
async function runLone(s: RunState, p: Prepared, last: boolean): Promise<Outcome | { status: "refused"; mid: ""; reason: string }> {
  const { engine } = s;
  const drafts = last && s.single && s.options.exitDrafts !== undefined ? localCommitPorts().exitDraftWrites(s.shelfId, s.options.exitDrafts) : [];
  const app = [...drafts, ...mirrorBaseAppWrites(p.m.mirrorBase)];
  if (p.name === NOTE_EDIT) {
    const id = String(p.args.id);
    await keepPrior(s, id);
    const words = typeof p.args.content === "string" ? p.args.content : await engine.text("note", id, "body");
    if (words === undefined) return { status: "refused", mid: "", reason: "body_unavailable" };
    const opts: Parameters<DeviceEngine["saveText"]>[4] = { stamps: p.stamps, local: p.local, args: saveArgs(p.args) };
    if (p.sitting !== undefined) opts.sitting = p.sitting;
    if (typeof p.args.over === "string") opts.expect = p.args.over;
    if (app.length > 0) opts.app = app;
    const out = await engine.saveText("note", id, "body", words, opts);
    return out ?? { status: "refused", mid: "", reason: "body_unavailable" };
  }
  if (!knownMutation(p.name)) return { status: "refused", mid: "", reason: "unknown_mutation" };
  const opts: Parameters<DeviceEngine["mutate"]>[3] = { local: p.local };
  if (s.hold && typeof p.args.id === "string") opts.hold = [{ kind: p.name.split(".")[0] ?? "", id: p.args.id }];
  if (app.length > 0) opts.app = app;
  return engine.mutate(p.name, p.args, p.stamps, opts);
}

/** What one change's outcome means for the run; answers false when the loop must end. */
async function takeOutcome(s: RunState, p: Prepared, out: Outcome | { status: "refused"; mid: ""; reason: string }, rest: readonly Prepared[]): Promise<boolean> {
  if (out.status === "refused") {
    if (out.mid !== "") await dismissMid(s.engine, out.mid);
    note(s, p.index, out.reason);
    if (out.reason === TEXT_MOVED) {
      for (const q of rest) note(s, q.index, TEXT_MOVED);
      return false;
    }
    return true;
  }
  const partial = partialOf(out.partial);
  if (partial !== undefined) s.rowRefused.push({ index: p.index, refused: partial });
  if (out.status === "unchanged") {
    const skip = (p.m.cause !== undefined || s.options.recordReversal !== undefined || p.sitting !== undefined) && !s.atomic;
    if (!skip && !s.atomic) note(s, p.index, "empty");
    return true;
  }
  s.ran.push({ p, mid: out.mid, k: orderOfMid(out.mid), touched: out.touched.map((t) => ({ kind: t.kind, id: t.id })) });
  return true;
}

function memberOf(p: Prepared, door: string | false, words: string | undefined): GroupMember {
  if (p.name === NOTE_EDIT) {
    const m: GroupMember = { text: { kind: "note", id: String(p.args.id), field: "body", words: words ?? "" }, args: saveArgs(p.args), stamps: p.stamps, local: p.local, door };
    if (typeof p.args.over === "string") m.expect = p.args.over;
    return m;
  }
  return { name: p.name, args: p.args, stamps: p.stamps, local: p.local, door };
}

/** Runs members as one device group; answers the members left to run alone (a group refused whole). */
async function runGroup(s: RunState, list: readonly Prepared[], doors: readonly (string | false)[], split: boolean, wholeList: boolean): Promise<Prepared[]> {
  s.options.application?.assertCurrent?.();
  const members: GroupMember[] = [];
  for (let i = 0; i < list.length; i++) {
    const p = list[i] as Prepared;
    let words: string | undefined;
    if (p.name === NOTE_EDIT) await keepPrior(s, String(p.args.id));
    if (p.name === NOTE_EDIT) words = typeof p.args.content === "string" ? p.args.content : await s.engine.text("note", String(p.args.id), "body");
    members.push(memberOf(p, doors[i] ?? false, words));
  }
  const app = list.flatMap((p) => mirrorBaseAppWrites(p.m.mirrorBase));
  const answer = await s.engine.mutateGroup(members, app.length > 0 ? { app } : {});
  if (answer.status === "refused") {
    for (const mid of answer.mids) await dismissMid(s.engine, mid);
    if (answer.index < 0) {
      if (s.atomic && !split) {
        for (const p of list) note(s, p.index, "too_large");
        return [];
      }
      return [...list];
    }
    list.forEach((p, i) => {
      if (i === answer.index) note(s, p.index, answer.reason);
      else if (!wholeList) note(s, p.index, "atomic");
    });
    return [];
  }
  for (let i = 0; i < list.length; i++) await takeOutcome(s, list[i] as Prepared, answer.members[i] ?? { status: "unchanged" }, []);
  return [];
}

/** The rows a change wrote, with the values before (the cache still shows them: its refreshes are held). */
async function writesOf(s: RunState, r: Ran, seen: Map<string, AppliedWrite>): Promise<AppliedWrite[]> {
  const out: AppliedWrite[] = [];
  for (const t of r.touched) {
    if (!ROW_KIND_SET.has(t.kind)) continue;
    const key = t.kind + ":" + t.id;
    const earlier = seen.get(key);
    const before = earlier !== undefined ? earlier.after : (cacheRow(s.shelfId, t.kind, t.id) as Record<string, unknown> | undefined);
    const row: Row | undefined = await s.engine.row(t.kind, t.id);
    const after: Record<string, unknown> = row === undefined ? { ...(before ?? { id: t.id }), deleted: true } : recordOf(row, notesKindOf(t.kind));
    const w: AppliedWrite = { kind: t.kind, id: t.id, after };
    if (before !== undefined) w.before = before;
    if (t.kind === "note" && row !== undefined && after.deleted !== true) {
      const content = await s.engine.text("note", t.id, "body");
      const prior = earlier?.body !== undefined ? earlier.body.content : r.p.name === NOTE_EDIT ? s.priors.get(t.id) : undefined;
      if (content !== undefined) w.body = prior !== undefined ? { content, prior } : { content };
    }
    seen.set(key, w);
    out.push(w);
  }
  return out;
}

function libraryDefinition(shelfId: string, id: unknown): unknown {
  if (typeof id !== "string") return undefined;
  const folder = cacheRow(shelfId, "folder", id);
  return folder === undefined || folder.deleted === true ? undefined : folder.library;
}

/** One generated `settings.propertyTypes` change for the free-form properties the commit gave notes. */
async function registerTypes(s: RunState, changes: readonly AppliedChange[]): Promise<Ran | undefined> {
  if (standingOf(s.shelfId).role !== "owner") return undefined;
  const writes: NoteWrite[] = [];
  const candidates: Record<string, unknown> = {};
  for (const c of changes) {
    const given = c.args.propertyTypeCandidates;
    if (given !== null && typeof given === "object" && !Array.isArray(given)) Object.assign(candidates, given);
    for (const w of c.writes) {
      if (w.kind !== "note") continue;
      const leftId = w.before?.libraryId !== w.after.libraryId ? w.before?.libraryId : undefined;
      writes.push({ noteId: w.id, before: w.before, after: w.after, libraryAfter: libraryDefinition(s.shelfId, w.after.libraryId), libraryLeft: libraryDefinition(s.shelfId, leftId) });
    }
  }
  if (writes.length === 0) return undefined;
  const known = new Set(Object.keys(readPropertyTypes(cacheRow(s.shelfId, "settings", SETTINGS_ID)?.propertyTypes)));
  const operations = registrationsOf(writes, known, candidates);
  if (operations.length === 0) return undefined;
  const stamps: JsonMap = {};
  const firstCause = s.ran.find((r) => r.p.m.cause !== undefined)?.p.m.cause;
  if (firstCause !== undefined) stamps.cause = firstCause as JsonMap[string];
  const out = await s.engine.mutate("settings.propertyTypes", { operations: operations as unknown as JsonMap[string] }, stamps, { local: { generated: true } });
  if (out.status !== "applied") {
    if (out.status === "refused") await dismissMid(s.engine, out.mid);
    return undefined;
  }
  const p: Prepared = { index: -1, m: { name: "settings.propertyTypes", args: {} }, name: "settings.propertyTypes", args: { operations: operations as unknown as JsonMap[string] }, stamps, local: { generated: true } };
  return { p, mid: out.mid, k: orderOfMid(out.mid), touched: out.touched.map((t) => ({ kind: t.kind, id: t.id })), generated: true };
}

/** The whole run on the device (inside the queue, after `precheck`). */
export async function runOnDevice(shelf: OpenShelf, shelfId: string, mutations: readonly SubmittedMutation[], options: ManyOptions, holdOwnRow = options.held === true): Promise<CommitResult> {
  const release = shelfCacheBridge.holdRefreshes(shelf.device);
  try {
    return await runHeld(shelf.engine, shelfId, mutations, options, holdOwnRow);
  } finally {
    await release();
  }
}

async function runHeld(engine: DeviceEngine, shelfId: string, mutations: readonly SubmittedMutation[], options: ManyOptions, holdOwnRow: boolean): Promise<CommitResult> {
  await followStandingOn(engine, shelfId);
  const atomic = options.atomic === true;
  const split = options.splitAtomic === true || options.splitAtDoor === true;
  const grouped = atomic || options.localAtomic === true;
  let list = prepare(shelfId, withListBase(mutations, options), options);
  const s: RunState = { engine, shelfId, options, atomic, refused: [], rowRefused: [], ran: [], single: mutations.length === 1, hold: holdOwnRow, priors: new Map() };
  const sizes: Sized[] = [];
  let everyWeight = false;

  // A reversal that fits one device group is taken whole or not at all by that group: trying it
  // first would only run every inverse twice.
  const oneReversalGroup = options.recordReversal !== undefined && mutations.length <= DOOR_MAX_MEMBERS && options.atomic !== true;
  const trial = (grouped && !oneReversalGroup) || (options.recordReversal !== undefined && !oneReversalGroup) || options.dryRun === true || options.application?.groupLibraryDefinitions !== undefined;
  if (trial) {
    const tried: Tried[] = await engine.tryChanges(list.map(tryOf));
    const kept: Prepared[] = [];
    everyWeight = true;
    for (let i = 0; i < list.length; i++) {
      const p = list[i] as Prepared;
      const t = tried[i] as Tried;
      if (!knownMutation(p.name)) {
        s.refused.push({ index: p.index, reason: "unknown_mutation" });
        continue;
      }
      if ("refused" in t) {
        s.refused.push({ index: p.index, reason: t.refused });
        continue;
      }
      if (t.touched.length === 0) {
        const skip = (p.m.cause !== undefined || options.recordReversal !== undefined || p.sitting !== undefined) && !atomic;
        if (skip) continue;
        if (!atomic) {
          s.refused.push({ index: p.index, reason: "empty" });
          continue;
        }
      }
      if (t.weight === undefined) everyWeight = false;
      const former = p.name === NOTE_EDIT ? await engine.text("note", String(p.args.id), "body") : undefined;
      sizes.push({ weight: t.weight ?? 0, wire: memberWireSize(p.m, former) });
      kept.push(p);
    }
    list = kept;
    if (grouped && s.refused.length > 0) return { applied: [], refused: s.refused };
    if (options.dryRun === true) {
      if (atomic && !split && !fits(sizes)) return { applied: [], refused: [{ index: 0, reason: "too_large" }] };
      return { applied: [], refused: s.refused, planned: list.map((p) => ({ index: p.index, name: p.name, args: p.args })) };
    }
  }

  // Door groups.
  let doors: (string | false)[] = list.map(() => (atomic ? "atomic" : false));
  if (atomic && split && everyWeight && sizes.length === list.length) doors = cutParts(sizes);
  if (atomic) {
    const kind = split || options.landsApart === true ? "apart" : "whole";
    // One record id names the whole plan, whatever parts it lands in.
    const id = engine.newId();
    list.forEach((p, index) => {
      p.local.groupKind = kind;
      p.stamps.group = { id, index, of: list.length, atomic: true };
    });
  }

  if (grouped) {
    const unknown = list.find((p) => !knownMutation(p.name));
    if (unknown !== undefined) return { applied: [], refused: [{ index: unknown.index, reason: "unknown_mutation" }] };
    if (atomic && !split && list.length > DOOR_MAX_MEMBERS) return { applied: [], refused: list.map((p) => ({ index: p.index, reason: "too_large" })) };
    let alone: Prepared[] = [];
    if (list.length <= DOOR_MAX_MEMBERS || (atomic && options.splitAtDoor === true && options.splitAtomic !== true)) {
      if (list.length > 0) alone = await runGroup(s, list, doors, split, true);
    } else {
      // Runs of consecutive members of one door group go together; the others alone.
      for (let i = 0; i < list.length; ) {
        const door = doors[i] as string | false;
        let j = i + 1;
        if (door !== false) while (j < list.length && doors[j] === door) j++;
        const part = list.slice(i, j);
        if (door === false) alone.push(...part);
        else alone.push(...(await runGroup(s, part, doors.slice(i, j), split, false)));
        i = j;
      }
    }
    for (let i = 0; i < alone.length; i++) {
      const p = alone[i] as Prepared;
      s.options.application?.assertCurrent?.();
      const out = await runLone(s, p, i === alone.length - 1);
      if (!(await takeOutcome(s, p, out, alone.slice(i + 1)))) break;
    }
  } else {
    for (let i = 0; i < list.length; i++) {
      const p = list[i] as Prepared;
      s.options.application?.assertCurrent?.();
      const out = await runLone(s, p, i === list.length - 1);
      if (!(await takeOutcome(s, p, out, list.slice(i + 1)))) break;
    }
  }

  return finish(s);
}

/** After the loop: sittings of sealed saves end, types registered, effects written, records read. */
async function finish(s: RunState): Promise<CommitResult> {
  const { engine, options } = s;
  for (const r of s.ran) if (r.p.m.sealed === true && r.p.sitting !== undefined) await engine.endSitting(r.p.sitting);
  const seen = new Map<string, AppliedWrite>();
  const changes: AppliedChange[] = [];
  for (const r of s.ran) changes.push({ mutationId: r.mid, name: r.p.name, args: r.p.args, writes: await writesOf(s, r, seen) });
  const registered = await registerTypes(s, changes);
  if (registered !== undefined) {
    s.ran.push(registered);
    changes.push({ mutationId: registered.mid, name: registered.p.name, args: registered.p.args, writes: await writesOf(s, registered, seen), generated: true });
  }
  const app = options.application;
  const capture = app?.captureEffects ?? options.recordReversal?.captureEffects;
  const allEffects: Effect[] = [];
  if (capture !== undefined) {
    const operation = app?.operation ?? options.recordReversal?.operation;
    for (let i = 0; i < s.ran.length; i++) {
      const r = s.ran[i] as Ran;
      const effects = [...capture(changes[i] as AppliedChange)];
      allEffects.push(...effects);
      if (Number.isFinite(r.k)) await engine.setLocal(r.k, { application: { operation, effects } as unknown as JsonMap[string] });
    }
  }
  if (options.exitDrafts !== undefined && !s.single && s.ran.length > 0 && !s.refused.some((r) => r.reason !== "empty")) {
    const writes = localCommitPorts().exitDraftWrites(s.shelfId, options.exitDrafts);
    if (writes.length > 0) await engine.writeApp(writes);
  }
  const applied: PendingRecord[] = [];
  for (const r of s.ran) {
    const p = Number.isFinite(r.k) ? engine.change(r.k) : undefined;
    if (p !== undefined && p.reason === undefined) applied.push(pendingRecordOf(p));
  }
  if (app?.accepted !== undefined && applied.length > 0) app.accepted({ mutationIds: applied.map((a) => a.id), effects: allEffects });
  if (applied.length > 0 && (options.workspace === true || options.onWorkspaceApplied !== undefined)) {
    const appliedIds = new Set(applied.map((a) => a.id));
    workspaceStep(s.shelfId, options, changes.filter((c) => appliedIds.has(c.mutationId)), allEffects);
  }
  const out: CommitResult = { applied, refused: s.refused.sort((a, b) => a.index - b.index) };
  if (s.rowRefused.length > 0) out.rowRefused = s.rowRefused;
  return out;
}
