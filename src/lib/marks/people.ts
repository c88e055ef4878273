// Whose marks a shelf's marks are, and the marks writer of each person whose shelf is open here.
// A shelf kept only on the device belongs to the device's own person; any other to the
// signed-in account ("_" when nobody is signed in).
//
// Single-threaded: the page's event loop.

import type { Mark } from "../../../shared/src/marks/marks";
import type { MarksRequest, MarksView } from "../../../shared/src/marks/personMarks";
import { getAuthUserId } from "../authScope";
import { accountHolding, DEVICE_PERSON } from "../localCommit";
import type { MarksWriter } from "./ranked";

/** A person's marks reader and writer (`PersonMarks`), as the page uses it. */
export interface PersonMarksPort extends Omit<MarksWriter, "write"> {
  write: (request: MarksRequest) => Promise<Mark[]>;
  view: (shelfId: string) => MarksView;
  listen: (fn: () => void) => () => void;
}

const writers = new Map<string, PersonMarksPort>();
const listeners = new Set<() => void>();
const unhooks = new Map<string, () => void>();
let deviceKeepsOwnShelf: () => boolean = () => false;

function tell(): void {
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch (e) {
      console.error("[marks] listener failed", e);
    }
  }
}

/** The person the shelf's marks belong to. */
export function markPersonOf(shelfId: string): string {
  return accountHolding(shelfId) ?? "_";
}

/** The person settings belong to: the device's own when nobody is signed in and it keeps a shelf of its own. */
export function settingsPerson(): string {
  const uid = getAuthUserId();
  if (uid === null && deviceKeepsOwnShelf()) return DEVICE_PERSON;
  return uid ?? "_";
}

/** Tells the marks whether this device keeps a shelf of its own (the device shelves do). */
export function configureMarks(ports: { deviceKeepsOwnShelf?: () => boolean }): void {
  if (ports.deviceKeepsOwnShelf !== undefined) deviceKeepsOwnShelf = ports.deviceKeepsOwnShelf;
}

/** Makes a person's marks writer the page's for that person (the registry does, when it opens the person's shelf); answers how to detach it. */
export function attachPersonMarks(person: string, marks: PersonMarksPort): () => void {
  unhooks.get(person)?.();
  writers.set(person, marks);
  unhooks.set(person, marks.listen(tell));
  tell();
  return () => {
    if (writers.get(person) !== marks) return;
    writers.delete(person);
    unhooks.get(person)?.();
    unhooks.delete(person);
    tell();
  };
}

export function personMarksOf(person: string): PersonMarksPort | undefined {
  return writers.get(person);
}

/** Hears every change of any person's marks; answers how to stop. */
export function followMarks(fn: () => void): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

/** Tells the followers that something they read changed (a page-local copy). */
export function marksChanged(): void {
  tell();
}
