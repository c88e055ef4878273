// The page's facade of each open shelf: one `ShelfApplication` per shelf for the current
// account and session generation, with every surface module the page's parts added. Parts add
// their modules when their code loads (before the workspace opens a shelf); a facade whose
// scope went stale is replaced on the next ask.
//
// The page's event loop.

import { getAuthGeneration } from "../../lib/authScope";
import { accountHolding } from "../../lib/localCommit";
import { createShelfApplication, type ShelfApplication } from "./application";
import { SYNC_MODULE } from "./sync/module";
import { TREE_MODULE } from "./tree/module";
import type { SurfaceModule } from "./types";

const modules: SurfaceModule[] = [TREE_MODULE, SYNC_MODULE];
const made = new Map<string, { key: string; app: ShelfApplication }>();

/// Adds a surface module to every facade made from now on.
export function addPageModule(module: SurfaceModule): void {
  if (modules.includes(module)) return;
  modules.push(module);
  made.clear();
}

/// The shelf's facade, or undefined when no account holds the shelf (signed out of it).
export function pageShelfApplication(shelfId: string): ShelfApplication | undefined {
  const account = accountHolding(shelfId);
  if (account === null) return undefined;
  const key = account + "\0" + getAuthGeneration();
  const known = made.get(shelfId);
  if (known !== undefined && known.key === key) return known.app;
  const app = createShelfApplication(shelfId, { modules });
  made.set(shelfId, { key, app });
  return app;
}
