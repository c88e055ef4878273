// The shelf services the workspace starts with an open shelf and stops when it closes: relation
// repair, once every library with mirrored relations as soon as the shelf is first in step, and
// again for a library when asked, at most once a minute.
//
// The page's event loop; timers through the clock given, so tests drive them.

import { shelfSnapshots } from "../../../lib/shelfCache";
import type { ShelfApplication } from "../application";
import type { CommandHandler } from "../types";
import { librariesToRepair, repairLibrary, type RepairOutcome, type RepairRead, type RepairWrite } from "./relationRepair";

export const REPAIR_AGAIN_MS = 60_000;
export const REPAIR_COMMAND = "libraries.repairRelations";

/// The command a repair round commits through: the mirror links as property changes, kept out
/// of the workspace history (nobody asked for them, so nobody should undo them).
export const repairCommand: CommandHandler = async (ctx, args, ports) => {
  const writes = (args as { writes?: unknown } | undefined)?.writes;
  if (!Array.isArray(writes)) return { status: "rejected", reason: "bad_args" };
  return ports.commitRecords(ctx, () => ({
    writes: (writes as RepairWrite[]).map((w) => ({
      name: "note.setProperties",
      subject: { kind: "note", id: w.noteId },
      args: { id: w.noteId, baseRev: w.baseRev, sets: { [w.propertyId]: [...w.links] } },
    })),
    refusals: [],
    bookkeeping: true,
  }));
};

export interface ShelfServices {
  /// Repairs a library again (at most once a minute).
  repairLibraryRelations(libraryId: string): Promise<RepairOutcome | "later">;
  stop(): void;
}

export interface ServiceClock {
  now(): number;
}

/// What repair reads of the shelf behind a facade.
function repairReadOf(app: ShelfApplication): RepairRead {
  const snapshot = shelfSnapshots.of(app.scope.shelfId);
  return {
    folders: snapshot.folders,
    notes: snapshot.notes,
    mayChange: (folderId) => app.query("notes.newState", { folderId }).canCreate === true,
  };
}

export function startShelfServices(app: ShelfApplication, clock: ServiceClock = { now: () => Date.now() }): ShelfServices {
  let stopped = false;
  const lastRun = new Map<string, number>();
  const running = new Map<string, Promise<RepairOutcome>>();

  const run = (libraryId: string): Promise<RepairOutcome> => {
    const known = running.get(libraryId);
    if (known !== undefined) return known;
    lastRun.set(libraryId, clock.now());
    const job = repairLibrary(
      libraryId,
      () => repairReadOf(app),
      async (writes) => {
        if (stopped) throw new Error("stopped");
        const out = await app.execute(REPAIR_COMMAND, { writes });
        if (out.status !== "locally-accepted" && out.status !== "partially-accepted") throw new Error(out.status);
      },
    ).finally(() => running.delete(libraryId));
    running.set(libraryId, job);
    return job;
  };

  // As soon as the shelf is first in step: every library with mirrored relations, once.
  const status = app.observe("sync.status");
  let started = false;
  const check = (): void => {
    if (started || stopped) return;
    const s = status.getSnapshot();
    if (s.status !== "available" || (s["state"] !== "idle" && !(s["deviceOnly"] === true && s["state"] !== "failed"))) return;
    started = true;
    const libraries = librariesToRepair(repairReadOf(app));
    void (async () => {
      for (const id of libraries) {
        if (stopped) return;
        await run(id).catch(() => undefined);
      }
    })();
  };
  const unsubscribe = status.subscribe(check);
  check();

  return {
    repairLibraryRelations: async (libraryId) => {
      if (stopped) return "later";
      const last = lastRun.get(libraryId);
      if (last !== undefined && clock.now() - last < REPAIR_AGAIN_MS) return "later";
      return run(libraryId);
    },
    stop: () => {
      stopped = true;
      unsubscribe();
    },
  };
}
