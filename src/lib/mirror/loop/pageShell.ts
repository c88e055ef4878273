// The native mirror shell as the page's loops reach it: scans and disk steps on the page's road
// (the fast road when the shell offers it, else the invoke road), every other command through
// invoke. A road's refusal or a command's error is thrown with the shell's own text.
//
// Page thread only.

import { openRoad } from "../../engine/transport/open";
import type { NativeBridge, Road } from "../../engine/transport/roads";
import { Method, payload } from "../../engine/transport/roadFrames";
import type { LoopShell } from "./runner";

const decoder = new TextDecoder();

export interface PageShell extends LoopShell {
  /** Which road the scans ride ("fast" or "invoke"), once one was opened. */
  readonly roadKind: "fast" | "invoke" | null;
  /** The road itself (opened on first use), for the stored files a fetch fills. */
  road(): Promise<Road>;
}

export function pageShell(bridge: NativeBridge): PageShell {
  let road: Promise<Road> | undefined;
  let kind: "fast" | "invoke" | null = null;
  const theRoad = (): Promise<Road> => {
    road ??= openRoad(bridge).then(({ road: opened }) => {
      kind = opened.kind;
      return opened;
    });
    return road;
  };
  const call = async (method: typeof Method.mirrorScan | typeof Method.mirrorExecute, body: Uint8Array): Promise<string> => {
    const answer = await (await theRoad()).call(method, body);
    if (answer.type === "error") throw new Error(answer.error);
    return decoder.decode(answer.bytes);
  };
  const invoke = (command: string, args: Record<string, unknown>) => bridge.invoke(command, args);
  return {
    get roadKind() {
      return kind;
    },
    road: theRoad,
    scan: (folder, root, known) => call(Method.mirrorScan, payload.mirrorScan(folder, root, known)),
    execute: (folder, op) => call(Method.mirrorExecute, payload.mirrorExecute(folder, op)),
    hints: () => invoke("mirror_hints", {}),
    staging: (folder) => invoke("mirror_staging", { shelf: folder }),
    take: (folder, file, sha256) => invoke("mirror_take", { shelf: folder, file, sha256 }),
    takeStaged: (folder, name, sha256) => invoke("mirror_take_staged", { shelf: folder, name, sha256 }),
    clean: (folder, name, ingested) => invoke("mirror_clean", { shelf: folder, name, ingested }),
    restore: (folder, name, to) => invoke("mirror_restore", { shelf: folder, name, to }),
    settle: (folder, lock, unlock) => invoke("mirror_settle", { shelf: folder, lock: [...lock], unlock: [...unlock] }),
    confirm: (folder, file, sha256) => invoke("mirror_confirm", { shelf: folder, file, sha256 }),
    keep: (folder, ids) => invoke("mirror_keep", { shelf: folder, ids: [...ids] }),
    open: async (folder, shelfId, maxFileBytes) => {
      await invoke("mirror_open", { shelf: folder, shelfId, maxFileBytes });
    },
    close: async (folder) => {
      await invoke("mirror_close", { shelf: folder });
    },
  };
}
