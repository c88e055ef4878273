// Following the note bodies a text filter needs: while subscribed, the notes the tree names as
// missing their text are loaded 24 a request, one request at a time, again whenever the
// missing set changes. A load that fails ends that round quietly; the next change starts over.
//
// The page's event loop.

import type { Observable } from "../observable";
import type { QueryAnswer } from "../types";

export const BODIES_PER_REQUEST = 24;

/// Follows the tree's missing bodies; answers how to stop.
export function followShelfTreeBodies(tree: Observable<QueryAnswer>, load: (noteIds: readonly string[]) => Promise<void>): () => void {
  let stopped = false;
  let running = false;
  let again = false;
  let asked = "";

  const missing = (): string[] => {
    const answer = tree.getSnapshot();
    const ids = answer.status === "available" ? answer["missingBodyIds"] : undefined;
    return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string") : [];
  };

  const round = async (): Promise<void> => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        const ids = missing();
        const key = ids.join(",");
        if (ids.length === 0 || key === asked) break;
        asked = key;
        for (let i = 0; i < ids.length && !stopped; i += BODIES_PER_REQUEST) await load(ids.slice(i, i + BODIES_PER_REQUEST));
      } while (again && !stopped);
    } catch {
      // The next change of the missing set starts a new round.
      asked = "";
    } finally {
      running = false;
    }
  };

  const unsubscribe = tree.subscribe(() => {
    if (!stopped) void round();
  });
  void round();
  return () => {
    stopped = true;
    unsubscribe();
  };
}
