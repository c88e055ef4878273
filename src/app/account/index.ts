// The account application's seam: the one accessor components use, and the names other parts
// register with.

import { followAccess } from "./access";
import { createAccountApplication, standingsOf, type AccountApplication } from "./application";
import { createPagePorts } from "./pagePorts";
import { configureKeeper, keeperPorts } from "../../lib/refusals/ports";

export type { AccountApplication, OperationName } from "./application";
export { createAccountApplication, desktopPartsOf } from "./application";
export type { DesktopParts } from "./desktopParts";
export type { Preferences, PersonSettingsPort } from "./preferences";
export { settingsOfMarks } from "./preferences";
export type * from "./types";
export { registerUnsentProvider, type UnsentPart } from "./unsent";
export { registerDraftSaver } from "./vault";

let built: AccountApplication | undefined;

/// The page's account application, built once per page over the page's ports.
export function accountApplication(): AccountApplication {
  if (built === undefined) {
    const app = createAccountApplication(createPagePorts());
    built = app;
    // Rescued entries name the shelf their words came from: a device shelf's name (told
    // first), else the account's name for the shelf.
    const deviceName = keeperPorts().shelfName;
    configureKeeper({ shelfName: (shelfId) => deviceName(shelfId) || app.shelfLabel({ shelfId }) });
    const standings = standingsOf(app);
    if (standings !== undefined) followAccess(standings.access, standings.rereadShelves);
  }
  return built;
}

/// The root's reaction to the service refusing the session: the session ends on this device.
export function followSessionRefusals(app: AccountApplication): () => void {
  return app.subscribeSessionRefusal({ listener: () => void app.endSession({ reason: "server refused session" }) }) as () => void;
}
