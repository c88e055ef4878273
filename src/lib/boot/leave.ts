// Leaving: before the window closes and before a title-bar step back or forward, the page tells
// every leave listener and then saves the open note through the shelf facade's
// "workspace.saveOpenNote". Nothing here can stop the leave: each failure is logged and the next
// step runs, so a broken listener never traps a person in the window.

/// The one member of the shelf facade that leaving uses.
export interface SavingShelf {
  execute(command: string, args?: unknown): Promise<unknown>;
}

export type LeaveListener = () => void | Promise<void>;

const listeners = new Set<LeaveListener>();
let shelf: SavingShelf | undefined;

/// Adds a listener told before every leave; answers its removal.
export function addLeaveListener(listener: LeaveListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/// Registers the open shelf's facade (one at a time); answers its removal, which leaves a
/// newer registration in place.
export function registerSavingShelf(facade: SavingShelf): () => void {
  shelf = facade;
  return () => {
    if (shelf === facade) shelf = undefined;
  };
}

/// The window event that lets code outside the page's modules (a frame's script, a test's
/// page script) take part in leaving: `event.detail.waitUntil(promise)` holds the leave until
/// the promise settles, as a leave listener's own promise does.
export const BEFORE_LEAVE_EVENT = "tg-before-leave";

export interface BeforeLeaveDetail {
  waitUntil(work: Promise<unknown>): void;
}

/// Tells the leave listeners (all at once: one slow listener does not hold back the others)
/// and then saves the open note. Never rejects.
export async function prepareToLeave(): Promise<void> {
  const held: Promise<unknown>[] = [];
  if (typeof window !== "undefined") {
    const detail: BeforeLeaveDetail = { waitUntil: (work) => void held.push(Promise.resolve(work)) };
    window.dispatchEvent(new CustomEvent(BEFORE_LEAVE_EVENT, { detail }));
  }
  const told = Array.from(listeners, async (listener) => {
    try {
      await listener();
    } catch (error) {
      console.error("[leave] a leave listener failed", error);
    }
  });
  const waited = held.map((work) => work.catch((error: unknown) => console.error("[leave] a leave listener failed", error)));
  await Promise.all([...told, ...waited]);
  const facade = shelf;
  if (!facade) return;
  try {
    await facade.execute("workspace.saveOpenNote", {});
  } catch (error) {
    console.error("[leave] saving the open note failed", error);
  }
}

/// Forgets every listener and the facade; for tests.
export function resetLeaving(): void {
  listeners.clear();
  shelf = undefined;
}
