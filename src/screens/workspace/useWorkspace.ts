// Hooks the workspace reads the shelf through: the page's facade of the shelf, an observed
// query, and the tree request the pane keeps on this device.

import { useCallback, useMemo, useState, useSyncExternalStore } from "react";

import { pageShelfApplication } from "../../app/shelf/pageApplication";
import type { QueryAnswer, ShelfApplication } from "../../app/shelf";
import type { TreeRequest } from "../../app/shelf/tree/types";
import { getAuthGeneration, subscribeAuthScope } from "../../lib/authScope";
import { pageLocalStorage } from "../../lib/ui/settings";
import { readExpandedLibraries, readOpenKeys, writeExpandedLibraries, writeOpenKeys } from "./paneState";

/// The shelf's facade for the current session; undefined while no account holds the shelf.
export function useShelfApp(shelfId: string): ShelfApplication | undefined {
  const generation = useSyncExternalStore(subscribeAuthScope, getAuthGeneration);
  return useMemo(() => {
    void generation;
    return pageShelfApplication(shelfId);
  }, [shelfId, generation]);
}

const UNAVAILABLE: QueryAnswer = Object.freeze({ status: "unavailable", reason: "stale_session" });
const noSubscribe = () => () => undefined;

/// An observed query's answer; re-renders only when the answer object changes.
export function useQuery(app: ShelfApplication | undefined, name: string, args?: unknown): QueryAnswer {
  const text = args === undefined ? "" : JSON.stringify(args);
  const observed = useMemo(() => (app === undefined ? undefined : app.observe(name, text === "" ? undefined : (JSON.parse(text) as unknown))), [app, name, text]);
  return useSyncExternalStore(observed?.subscribe ?? noSubscribe, () => observed?.getSnapshot() ?? UNAVAILABLE);
}

export interface TreeState {
  request: TreeRequest;
  /// Opens or closes a folder, library, band or the section; `open` forces the state.
  toggle: (kind: "open" | "library", key: string, open?: boolean) => void;
}

/// The tree request of a shelf, its open keys and expanded libraries kept on this device.
export function useTreeRequest(shelfId: string): TreeState {
  const [openKeys, setOpenKeys] = useState<string[]>(() => readOpenKeys(pageLocalStorage(), shelfId));
  const [libraries, setLibraries] = useState<string[]>(() => readExpandedLibraries(pageLocalStorage(), shelfId));
  const toggle = useCallback(
    (kind: "open" | "library", key: string, open?: boolean) => {
      const flip = (list: string[]): string[] => {
        const has = list.includes(key);
        const want = open ?? !has;
        if (want === has) return list;
        return want ? [...list, key] : list.filter((k) => k !== key);
      };
      if (kind === "library")
        setLibraries((list) => {
          const next = flip(list);
          if (next !== list) writeExpandedLibraries(pageLocalStorage(), shelfId, next);
          return next;
        });
      else
        setOpenKeys((list) => {
          const next = flip(list);
          if (next !== list) writeOpenKeys(pageLocalStorage(), shelfId, next);
          return next;
        });
    },
    [shelfId],
  );
  const request = useMemo<TreeRequest>(() => ({ openKeys, expandedLibraryIds: libraries, showArchived: false }), [openKeys, libraries]);
  return { request, toggle };
}
