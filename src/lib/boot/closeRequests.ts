// Closing the window: the shell never closes the main window on its own. A close from the window
// manager, the tray's Quit or the title bar's Close reaches the page as "tg://close-requested";
// the page prepares to leave and then asks the window to close, which the shell carries out
// (close or quit, as first asked). The shell waits at most three seconds for the answer, so a
// listener that never ends cannot keep the window open.

import { currentWindow, listen } from "../desktop/framework";
import { prepareToLeave } from "./leave";

export const CLOSE_REQUESTED = "tg://close-requested";

let closing: Promise<void> | undefined;

/// Prepares to leave once per close request, then answers the shell. A second request while
/// one is running joins it.
export function answerCloseRequest(close: () => Promise<unknown> = currentWindow.close): Promise<void> {
  closing ??= (async () => {
    try {
      await prepareToLeave();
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
  return listen(CLOSE_REQUESTED, () => {
    void answerCloseRequest();
  });
}
