// The account application and its observers for components.

import { createContext, useContext, useSyncExternalStore } from "react";

import { accountApplication, type AccountApplication, type Observer } from "../../app/account";

/// The account application of a subtree: the page's own unless a test hands in another.
export const AccountContext = createContext<AccountApplication | undefined>(undefined);

export function useAccount(): AccountApplication {
  return useContext(AccountContext) ?? accountApplication();
}

export function useObserved<T>(observer: Observer<T>): T {
  return useSyncExternalStore(observer.subscribe, observer.getSnapshot);
}

/// Runs a call unless one is running: a second submit while the first is out is ignored.
export function guardOnce(): <T>(run: () => Promise<T>) => Promise<T | undefined> {
  let running = false;
  return async (run) => {
    if (running) return undefined;
    running = true;
    try {
      return await run();
    } finally {
      running = false;
    }
  };
}
