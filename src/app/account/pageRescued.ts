// The page's Rescued side: the page's one store, the signed-in account, the open shelf, the
// shelf facade's import and the page's way of saving a file. Built once per page; its entries
// are named when the person signs out.
//
// Page thread only.

import { accountHolding, DEVICE_PERSON } from "../../lib/localCommit";
import { getAuthUserId } from "../../lib/authScope";
import { rescuedStore } from "../../lib/rescued/store";
import { pageSaveFile } from "../../lib/rescued/saveFile";
import { shelfCaches } from "../../lib/shelfCache";
import { pageShelfApplication } from "../shelf/pageApplication";
import { importOutcomeOf, rescuedSide, type RescuedSide } from "./rescued";
import { registerUnsentProvider } from "./unsent";

let built: RescuedSide | undefined;

export function pageRescued(): RescuedSide {
  if (built !== undefined) return built;
  const side = rescuedSide({
    store: rescuedStore,
    userId: getAuthUserId,
    accountPerson: () => getAuthUserId() ?? "anonymous",
    isDeviceShelf: (shelfId) => accountHolding(shelfId) === DEVICE_PERSON,
    openShelfId: () => shelfCaches.currentShelf(),
    importNotes: async (shelfId, folderId, files) => {
      const app = pageShelfApplication(shelfId);
      if (app === undefined) return { status: "rejected", reason: "not_open", refused: [] };
      return importOutcomeOf(await app.execute("notes.import", { folderId, files }));
    },
    saveFile: pageSaveFile,
    log: (...parts) => console.error(...parts),
  });
  registerUnsentProvider(() => side.unsent());
  built = side;
  return side;
}
