// The device services' step for the Markdown Mirror: the loops of the mirrored shelves start
// (after the device's shelves are read), the shell hears the first status, and the main page
// answers the tray panel's switches and plan questions.

import { accountApplication, desktopPartsOf } from "../account";
import { deviceServices } from "../../lib/boot/start";
import { isDesktopShell, listen } from "../../lib/desktop/framework";
import { pageMirrorLoops } from "./mirrorLoops";

deviceServices.add({
  name: "markdown mirror",
  run: async () => {
    if (!isDesktopShell()) return;
    const mirror = desktopPartsOf(accountApplication())?.mirror;
    if (mirror === undefined) return;
    for (const event of ["tray-toggle", "tray-erase-plan"]) {
      await listen<unknown>(event, (e) => void mirror.answerTray(event, e.payload)).catch((error: unknown) => console.warn("[mirror] the tray panel's event is not heard:", event, error));
    }
    // A program opened a placeholder whose bytes are not on this device.
    const loops = pageMirrorLoops();
    if (loops !== undefined) await listen<unknown>("mirror-fetch", (e) => loops.fetch(e.payload)).catch((error: unknown) => console.warn("[mirror] placeholders' fetches are not heard:", error));
    await mirror.start();
  },
});
