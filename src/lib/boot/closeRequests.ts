// Closing the window: the shell never closes the main window on its own. A close from the window
// manager, the tray's Quit or the title bar's Close reaches the page as "tg://close-requested";
// the page prepares to leave and then asks the window to close, which the shell carries out
// (close or quit, as first asked). The shell waits at most five seconds for the answer, so a
// listener that never ends cannot keep the window open.

import { currentWindow, listen } from "../desktop/framework";
import { prepareToLeave } from "./leave";

export const CLOSE_REQUESTED = "tg://close-requested";

let closing: Promise<void> | undefined;

/// How long no key may arrive before the keys typed ahead of a close are taken to be in, when
/// the shell does not say how many it handed the page; and the longest a close waits for keys
/// in all (the saves need the rest of the shell's five seconds).
export const INPUT_QUIET_MS = 300;
export const INPUT_WAIT_MOST_MS = 2500;
/// How often a close that knows how many keys are due looks whether they have come.
export const KEYS_LOOK_MS = 20;

let lastInputAt = -Infinity;
let keysSeen = 0;

/// Notes each key and text input the page receives (from listenForCloseRequests).
function noteInput(event: Event): void {
  lastInputAt = performance.now();
  if (event.type === "keydown" && event.isTrusted) keysSeen++;
}

export interface InputClock {
  now: () => number;
  lastInputAt: () => number;
  /// Key presses the page has received, as the shell counts the ones it hands the page.
  keysSeen: () => number;
  sleep: (ms: number) => Promise<void>;
}

const pageClock: InputClock = {
  now: () => performance.now(),
  lastInputAt: () => lastInputAt,
  keysSeen: () => keysSeen,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/// Waits until the keys typed just before a close have reached the page. The window's process
/// hands the page one key at a time and sends the close request past the keys still queued (a
/// person typing and pressing Alt+F4 at once): leaving at once would lose those last letters.
/// The shell says how many keys it handed the page (`keys`): the close waits until the page has
/// seen as many. Without that count it waits until no key came for a short quiet. Either way it
/// waits at most a bounded time.
export async function inputSettled(clock: InputClock = pageClock, most = INPUT_WAIT_MOST_MS, keys?: number): Promise<void> {
  const began = clock.now();
  for (;;) {
    const now = clock.now();
    if (now - began >= most) return;
    if (keys !== undefined) {
      if (clock.keysSeen() >= keys) return;
      await clock.sleep(Math.min(KEYS_LOOK_MS, most - (now - began)));
      continue;
    }
    const quietFor = now - clock.lastInputAt();
    if (quietFor >= INPUT_QUIET_MS) return;
    await clock.sleep(Math.min(INPUT_QUIET_MS - quietFor, most - (now - began)));
  }
}

/// The count of keys the shell handed the page, from a close request's payload.
function keysOf(payload: unknown): number | undefined {
  if (typeof payload !== "object" || payload === null || !Object.hasOwn(payload, "keys")) return undefined;
  const keys = (payload as { keys: unknown }).keys;
  return typeof keys === "number" && Number.isSafeInteger(keys) && keys >= 0 ? keys : undefined;
}

/// Prepares to leave once per close request, then answers the shell. A second request while
/// one is running joins it.
export function answerCloseRequest(close: () => Promise<unknown> = currentWindow.close, clock: InputClock = pageClock, keys?: number): Promise<void> {
  closing ??= (async () => {
    try {
      const began = clock.now();
      // Keys that came while the page prepared (its saves wait on the disk) are saved too.
      for (let round = 0; ; round++) {
        // The count covers the keys before the request; keys during the saves are waited for by a quiet.
        await inputSettled(clock, INPUT_WAIT_MOST_MS - (clock.now() - began), round === 0 ? keys : undefined);
        const seen = clock.lastInputAt();
        await prepareToLeave();
        if (clock.lastInputAt() === seen || round >= 2 || clock.now() - began >= INPUT_WAIT_MOST_MS) break;
      }
      await close();
    } catch (error) {
      console.error("[titlebar] close failed", error);
    } finally {
      closing = undefined;
    }
  })();
  return closing;
}

export function listenForCloseRequests(): Promise<() => Promise<void>> {
  for (const type of ["keydown", "beforeinput", "compositionend"]) window.addEventListener(type, noteInput, true);
  return listen(CLOSE_REQUESTED, (event) => {
    void answerCloseRequest(currentWindow.close, pageClock, keysOf(event.payload));
  });
}
