// Which changes of one note Rescued holds the words of. An editor whose last save the service
// refused, and whose words the keeper then put into Rescued, says so rather than "Saved".
//
// Single-threaded: the page's event loop.

import { accountHolding } from "../localCommit/ports";
import { keeperPorts } from "./ports";

/** Whose Rescued entries a shelf's words go to: the person holding the shelf now. */
export function rescuedPersonOf(shelfId: string): string {
  return accountHolding(shelfId) ?? "anonymous";
}

/// Follows the Rescued entry of a note: after each change of the person's entries (this window's
/// or another's), `heard` gets the ids of the refused changes whose words the entry holds (none
/// once there is no entry). One read at a time; a change heard meanwhile reads again after it, so
/// the last answer is never an older one. Answers how to stop.
export function watchRescuedChanges(shelfId: string, noteId: string, heard: (changeIds: readonly string[]) => void): () => void {
  const { store } = keeperPorts();
  const person = rescuedPersonOf(shelfId);
  let open = true;
  let reading = false;
  let again = false;
  const read = async (): Promise<void> => {
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      do {
        again = false;
        let ids: readonly string[] | undefined;
        try {
          ids = (await store.get(person, shelfId, noteId))?.from ?? [];
        } catch {
          // A store that cannot be read now tells nothing; the next change reads again.
        }
        if (open && !again && ids !== undefined) heard(ids);
      } while (open && again);
    } finally {
      reading = false;
    }
  };
  const stop = store.subscribe(person, () => void read());
  return () => {
    open = false;
    stop();
  };
}
