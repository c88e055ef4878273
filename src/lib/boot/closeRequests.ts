// Closing the window: the shell never closes the main window on its own. A close from the window
// manager, the tray's Quit or the title bar's Close reaches the page as "tg://close-requested";
// the page prepares to leave and then asks the window to close, which the shell carries out
// (close or quit, as first asked). The shell waits at most three seconds for the answer, so a
// listener that never ends cannot keep the window open.

import { currentWindow, listen } from "../desktop/framework";
import { prepareToLeave } from "./leave";

export const CLOSE_REQUESTED = "tg://close-requested";

let closing: Promise<void> | undefined;

/// How long no key may arrive before the keys typed ahead of a close are taken to be in, and the
/// longest a close waits for keys in all (the saves need the rest of the shell's three seconds).
export const INPUT_QUIET_MS = 300;
export const INPUT_WAIT_MOST_MS = 1200;

let lastInputAt = -Infinity;

/// Notes each key and text input the page receives (from listenForCloseRequests).
function noteInput(): void {
  lastInputAt = performance.now();
}

export interface InputClock {
  now: () => number;
  lastInputAt: () => number;
  sleep: (ms: number) => Promise<void>;
}

const pageClock: InputClock = {
  now: () => performance.now(),
  lastInputAt: () => lastInputAt,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/// Waits until the keys typed just before a close have reached the page. The window's process
/// hands the page one key at a time and sends the close request past the keys still queued (a
/// person typing and pressing Alt+F4 at once): leaving at once would lose those last letters. So
/// the close waits until no key came for a short quiet, at most a bounded time.
export async function inputSettled(clock: InputClock = pageClock, most = INPUT_WAIT_MOST_MS): Promise<void> {
  const began = clock.now();
  for (;;) {
    const now = clock.now();
    const quietFor = now - clock.lastInputAt();
    if (quietFor >= INPUT_QUIET_MS || now - began >= most) return;
    await clock.sleep(Math.min(INPUT_QUIET_MS - quietFor, most - (now - began)));
  }
}

/// Prepares to leave once per close request, then answers the shell. A second request while
/// one is running joins it.
export function answerCloseRequest(close: () => Promise<unknown> = currentWindow.close, clock: InputClock = pageClock): Promise<void> {
  closing ??= (async () => {
    try {
      const began = clock.now();
      // Keys that came while the page prepared (its saves wait on the disk) are saved too.
      for (let round = 0; ; round++) {
        await inputSettled(clock, INPUT_WAIT_MOST_MS - (clock.now() - began));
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
  return listen(CLOSE_REQUESTED, () => {
    void answerCloseRequest();
  });
}
