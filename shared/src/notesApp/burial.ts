// Burial: what a delete for good decided is turned into tombstones a page at a time. The
// service buries synced shelves; the page buries shelves kept only on the device, through
// the same door as any other change. The burier is a writer of its own ({uid "server", role
// "bury"}, device "BURY"): only it may run folder.bury, and it may run nothing else.
//
// Burying reads the shelf as it stands before each round, so a burial stopped half way and
// started again goes on from what is left, touching no row twice.
//
// Single-threaded; one burial at a time per shelf (its caller's lock).

import { commit, type DoorStore } from "../engine/commit";
import { RequestError, type Entry, type JsonMap, type Mutation, type Row } from "../engine/model";
import { hashText } from "../hash";
import type { Actor, App, Reader } from "../engine/run";
import { folderKey } from "../records";
import { notesApp, wrapMutators } from "./app";
import { NO_GRANT, notesCheck } from "./check";
import { folderBury } from "./mutators/folderBury";
import { BURY_PAGE_ROWS } from "./mutators/graves";
import { NOTES_MUTATORS } from "./mutators/index";

export const BURY_MUTATION = "folder.bury";
export const BURY_ROLE = "bury";
export const BURY_DEVICE = "BURY";
export const BURIER: Actor = Object.freeze({ uid: "server", role: BURY_ROLE });
/** Rounds of pages and closing passes a burial may take before it is taken to be stuck. */
export const BURY_ROUNDS = 8;

/** The check in front of the notes check: folder.bury for the burier only, and nothing else for it. */
export function burialCheck(mutation: Mutation, actor: Actor, read: Reader): string | undefined {
  if (mutation.name === BURY_MUTATION) return actor.role === BURY_ROLE ? undefined : NO_GRANT;
  if (actor.role === BURY_ROLE) return NO_GRANT;
  return notesCheck(mutation, actor, read);
}

/** The notes app with folder.bury and its check: what a door that buries runs. */
export const burialApp: App = Object.freeze({
  ...notesApp,
  mutators: wrapMutators({ ...NOTES_MUTATORS, [BURY_MUTATION]: folderBury }),
  check: burialCheck,
});

/** What the burier reads of the shelf's current rows. */
export interface BurialReader {
  row(kind: string, id: string): Row | undefined;
  find(kind: string, index: string, key: string): Iterable<Row>;
  all(kind: string): Iterable<Row>;
}

/** Commits one burial mutation as the burier: its first entry ({} for none), or undefined when the shelf went away. */
export type BurialCommit = (name: string, args: JsonMap) => Promise<Entry | Record<string, never> | undefined>;

function isLive(row: Row | undefined): row is Row {
  return row !== undefined && row.values["deleted"] !== true;
}

function liveOf(rows: Iterable<Row>): Row[] {
  return [...rows].filter((row) => row.values["deleted"] !== true);
}

/** Whether applied entries decided a burial: a folder or note took `burying`. */
export function decidedBy(entries: readonly Entry[]): boolean {
  return entries.some((entry) => entry.touched.some((touch) => (touch.kind === "folder" || touch.kind === "note") && typeof touch.set?.["burying"] === "number"));
}

/** The roots still being buried: live folders, then notes, whose delete for good is decided. */
export function owedRoots(source: Pick<BurialReader, "find">): string[] {
  const out: string[] = [];
  for (const kind of ["folder", "note"]) for (const row of liveOf(source.find(kind, "burying", "decided"))) if (!out.includes(row.id)) out.push(row.id);
  return out;
}

function rootOf(reader: BurialReader, id: string): { kind: "folder" | "note"; row: Row } | undefined {
  for (const kind of ["folder", "note"] as const) {
    const row = reader.row(kind, id);
    if (isLive(row) && typeof row.values["burying"] === "number") return { kind, row };
  }
  return undefined;
}

/**
 * The rows to bury under a root, in the order pages take them: for a folder, from the deepest
 * level of folders up, each folder's actions, notes and files, the views of it as a library
 * and its spread, then that level's folders (never the root); for a note, its versions.
 */
export function burialPlan(reader: BurialReader, root: { kind: "folder" | "note"; row: Row }): { kind: string; id: string }[] {
  if (root.kind === "note") return liveOf(reader.find("fork", "note", root.row.id)).map((row) => ({ kind: "fork", id: row.id }));
  const levels: string[][] = [[root.row.id]];
  const seen = new Set([root.row.id]);
  for (let level = levels[0] as string[]; level.length > 0; ) {
    const next: string[] = [];
    for (const id of level) {
      for (const child of liveOf(reader.find("folder", "parent", folderKey(id)))) {
        if (seen.has(child.id)) continue;
        seen.add(child.id);
        next.push(child.id);
      }
    }
    if (next.length > 0) levels.push(next.sort());
    level = next;
  }
  const viewsOf = new Map<string, string[]>();
  for (const view of liveOf(reader.all("view"))) {
    const library = view.values["libraryId"];
    if (typeof library !== "string" || !seen.has(library)) continue;
    viewsOf.set(library, [...(viewsOf.get(library) ?? []), view.id]);
  }
  const byId = (a: Row, b: Row): number => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  const plan: { kind: string; id: string }[] = [];
  for (let depth = levels.length - 1; depth >= 0; depth--) {
    const level = levels[depth] as string[];
    for (const id of level) {
      for (const kind of ["action", "note", "file"]) for (const row of liveOf(reader.find(kind, "folder", id)).sort(byId)) plan.push({ kind, id: row.id });
      for (const view of viewsOf.get(id) ?? []) plan.push({ kind: "view", id: view });
      if (isLive(reader.row("spread", "spread:" + id))) plan.push({ kind: "spread", id: "spread:" + id });
    }
    if (depth > 0) for (const id of level) plan.push({ kind: "folder", id });
  }
  return plan;
}

function annotation(entry: Entry | Record<string, never>, key: string): unknown {
  return "annotations" in entry ? entry.annotations?.[key] : undefined;
}

/**
 * Buries one owed root: pages of the plan, then closing passes, a round at a time until the
 * root is gone. Answers "buried", "stopped" when asked to stop, or "gone" when the shelf went
 * away; fails when a commit is refused or when work is still found after the last round.
 */
export async function buryRoot(root: string, reader: BurialReader, commit: BurialCommit, options: { stop?: () => boolean } = {}): Promise<"buried" | "stopped" | "gone"> {
  const stopped = (): boolean => options.stop?.() === true;
  const send = async (args: JsonMap): Promise<Entry | Record<string, never> | "gone"> => {
    const entry = await commit(BURY_MUTATION, args);
    if (entry === undefined) return "gone";
    if ("refused" in entry && typeof entry.refused === "string") throw new Error("burial: " + root + " refused " + BURY_MUTATION + " " + entry.refused);
    return entry;
  };
  for (let round = 0; round < BURY_ROUNDS; round++) {
    const found = rootOf(reader, root);
    if (found === undefined) return "buried";
    const plan = burialPlan(reader, found);
    for (let at = 0; at < plan.length; ) {
      if (stopped()) return "stopped";
      const entry = await send({ root, rows: plan.slice(at, at + BURY_PAGE_ROWS) });
      if (entry === "gone") return "gone";
      const through = annotation(entry, "through");
      if (typeof through !== "number" && annotation(entry, "buried") === undefined) break;
      if (typeof through !== "number" || through <= 0) break;
      at += through;
    }
    for (;;) {
      if (stopped()) return "stopped";
      const entry = await send({ root, last: true });
      if (entry === "gone") return "gone";
      // A closing pass that could take nothing leaves the rest to the next round.
      if (annotation(entry, "left") !== true || !("touched" in entry) || entry.touched.length === 0) break;
    }
  }
  if (rootOf(reader, root) === undefined) return "buried";
  throw new Error("burial: " + root + " still burying after " + BURY_ROUNDS + " rounds");
}

/** How many request numbers a burial commit tries before it gives up. */
export const BURY_TRIES = 8;

/**
 * The burier's commit through a door store: a request of one mutation for the device "BURY",
 * numbered after the device's last turn. A number another burial took first is tried again
 * with the next, at most BURY_TRIES times; a deleted shelf answers nothing. `where` begins the
 * message of the failure.
 */
export function burialCommitOver(store: DoorStore, app: App, clock: () => number, facts: unknown = {}, where = "burial"): BurialCommit {
  return async (name, args) => {
    for (let tries = 0; tries < BURY_TRIES; tries++) {
      const head = await store.head();
      if (head.deleted === true) return undefined;
      const n = ((await store.turn(head, BURY_DEVICE))?.n ?? 0) + 1;
      const request = { device: BURY_DEVICE, n, mutations: [{ id: BURY_DEVICE + "." + n + ".1", name, args }] };
      try {
        const answer = await commit(store, app, request, BURIER, hashText(JSON.stringify(request)), clock, facts);
        return answer.entries[0] ?? {};
      } catch (e) {
        if (e instanceof RequestError && (e.code === "out_of_order" || e.code === "request_reused")) continue;
        if (e instanceof RequestError && e.code === "shelf_deleted") return undefined;
        throw e;
      }
    }
    throw new Error(where + ": a burial lost its number " + BURY_TRIES + " times");
  };
}

/** The burials as a door that runs them takes them: its app, whether entries decided one, the roots owed, and the burier. */
export const notesBurials = Object.freeze({ app: burialApp, decided: decidedBy, owed: owedRoots, bury: buryRoot });
export type NotesBurials = typeof notesBurials;
