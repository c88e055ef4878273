// The person's marks opened in this window: the person's own shelf kept open in a registry (the
// device person's offline registry, or the signed-in account's), read and written by a marks
// writer with the page's reducer, and made the page's writer of that person's marks, so the
// facade's bookmarks, pinned tabs, visits and settings reach it. The shelf snapshots read each
// shelf's marks from the writer of the person the shelf belongs to.
//
// Page thread only.

import { PERSON_SHELF_PREFIX } from "../../../shared/src/marks/marks";
import { PersonMarks, personMarksActor } from "../../../shared/src/marks/personMarks";
import { histories } from "../../lib/history";
import { attachPersonMarks, markPersonOf, marksReducer, personMarksOf, rankedOwners } from "../../lib/marks";
import type { DeviceRegistry } from "../../lib/engine/registry/registry";
import type { ShelfDevice } from "../../lib/engine/shelfDevice";
import { shelfSnapshots } from "../../lib/shelfCache";

/** The person's own shelf. */
export function personShelfOf(person: string): string {
  return PERSON_SHELF_PREFIX + person;
}

/**
 * The page's marks writer over the person's shelf open in this tab: written as the person (or
 * the device's stand-in), each write run again after catching up with another tab's, and read
 * again whenever another tab wrote. `stop` lets the device go.
 */
export async function personMarksOn(device: ShelfDevice, uid: string | undefined): Promise<{ marks: PersonMarks; stop: () => void }> {
  const actor = personMarksActor(uid);
  const engine = device.engine;
  if (engine.actorNow?.uid !== actor.uid || engine.actorNow?.role !== actor.role) await engine.setActor(actor);
  const marks = new PersonMarks(engine, actor, {
    reducer: marksReducer(rankedOwners),
    // Steps made of refused bookmark changes leave the history of their shelf.
    onRefusedOperations: (shelfId, ids) => histories.refused(shelfId, ids.map((id) => ({ id, reason: "refused" }))),
    gesture: (run) => device.gesture(run, () => true),
  });
  // The engine tells its own changes; another tab's writes come through the device.
  const before = device.onChange;
  device.onChange = (keys) => {
    before?.(keys);
    void marks.refresh();
  };
  const unwatch = device.watchQueue(() => void marks.refresh());
  await marks.start();
  return {
    marks,
    stop: () => {
      unwatch();
      device.onChange = before;
      marks.stop();
    },
  };
}

/** The marks of one person, open in a registry; `close` lets the shelf go. */
export interface OpenMarks {
  readonly person: string;
  readonly marks: PersonMarks;
  close(): void;
}

/**
 * Keeps the person's own shelf open in the registry and makes its marks writer the page's for
 * that person. `uid` is the signed-in account's id, none for the device's own person (whose
 * marks are written by the device's stand-in). The writer leaves when the registry closes the
 * shelf or `close` is called.
 */
export async function openPersonMarks(registry: DeviceRegistry, person: string, uid: string | undefined): Promise<OpenMarks> {
  const shelf = personShelfOf(person);
  const device = await registry.keep(shelf);
  const { marks, stop } = await personMarksOn(device, uid);
  const detach = attachPersonMarks(person, marks);
  let closed = false;
  const close = (): void => {
    if (closed) return;
    closed = true;
    detach();
    stop();
    if (!registry.ended) registry.unkeep(shelf);
  };
  const before = device.onClosed;
  device.onClosed = () => {
    before?.();
    close();
  };
  return { person, marks, close };
}

let bound = false;

/** The shelf snapshots read each shelf's marks (visits, bookmarks, the recent count) from its person's writer. */
export function bindSnapshotMarks(): void {
  if (bound) return;
  bound = true;
  shelfSnapshots.setMarks((shelfId) => personMarksOf(markPersonOf(shelfId))?.view(shelfId));
}
