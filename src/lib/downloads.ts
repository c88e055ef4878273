// The seam of the page's download bookkeeping: the service client counts each running read of a
// shelf here and releases it when done. The scheduler and its slots come later; until then a
// slot is granted at once.

const running = new Map<string, number>();

/** Counts a running download for a shelf key; the answer releases it (once). */
export function beginDownload(shelfKey: string): () => void {
  running.set(shelfKey, (running.get(shelfKey) ?? 0) + 1);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const n = (running.get(shelfKey) ?? 1) - 1;
    if (n <= 0) running.delete(shelfKey);
    else running.set(shelfKey, n);
  };
}

export function runningDownloads(shelfKey: string): number {
  return running.get(shelfKey) ?? 0;
}
