// Small hooks of the settings screens: the layout, reads with a retry, and stable observers.

import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";

import type { Observer } from "../../app/account";

/// "split" or "stack", as the frame's layout watch marks the root.
export function useDesk(): "split" | "stack" {
  const read = () => (document.documentElement.dataset.desk === "stack" ? "stack" : "split");
  return useSyncExternalStore((notify) => {
    const watch = new MutationObserver(notify);
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-desk"] });
    return () => watch.disconnect();
  }, read);
}

export type Read<T> = { kind: "loading" } | { kind: "failed" } | { kind: "done"; value: T };

/// Runs a read when mounted; `retry` runs it again. A read answers the value or undefined.
export function useRead<T>(read: () => Promise<T | undefined>): [Read<T>, () => void] {
  const [state, setState] = useState<Read<T>>({ kind: "loading" });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    void read().then(
      (value) => live && setState(value === undefined ? { kind: "failed" } : { kind: "done", value }),
      () => live && setState({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
    // The read is the component's own; a new round is asked for through `retry`.
  }, [round]);
  const retry = useCallback(() => setRound((n) => n + 1), []);
  return [state, retry];
}

/// An observer made once for the component's life from `make`.
export function useObserverOf<T>(make: () => Observer<T>, deps: readonly unknown[]): T {
  const observer = useMemo(make, deps);
  return useSyncExternalStore(observer.subscribe, observer.getSnapshot);
}
