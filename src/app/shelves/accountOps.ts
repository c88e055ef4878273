// The account application's operations on shelves held on this device: opening one for the
// frame, closing one here, and following whether the service still serves it. Each answers a
// frozen record; nothing throws to a screen.

import type { AccountState } from "../account/state";
import type { AccountPorts, Observer } from "../account/types";
import type { OpenAnswer } from "./frame";
import { closeShelfHere, type AccountSide, type CloseHereAnswer } from "./openShelf";

const OPEN_FAILED: OpenAnswer = Object.freeze({ status: "unavailable", reason: "failed" });
const NOT_GONE: Observer<boolean> = Object.freeze({ getSnapshot: () => false, subscribe: () => () => undefined });

/// The changes a person was shown and let go, by shelf, as the registry's logout takes them.
export function keptChanges(shown: unknown): { shelf: string; ks: number[] }[] {
  const changes = typeof shown === "object" && shown !== null ? (shown as { changes?: unknown }).changes : undefined;
  if (!Array.isArray(changes)) return [];
  const out: { shelf: string; ks: number[] }[] = [];
  for (const change of changes as unknown[]) {
    if (typeof change !== "object" || change === null) continue;
    const { shelfId, numbers } = change as { shelfId?: unknown; numbers?: unknown };
    if (typeof shelfId !== "string" || !Array.isArray(numbers)) continue;
    out.push({ shelf: shelfId, ks: numbers.filter((n): n is number => typeof n === "number" && Number.isSafeInteger(n)) });
  }
  return out;
}

export function accountShelfOperations(ports: AccountPorts, state: AccountState) {
  const accountSide: AccountSide = {
    sessionEnded: () => {
      const uid = state.userId();
      return uid !== null && ports.scope.wasEnded(uid);
    },
    refreshList: async () => {
      const answer = await state.refreshListing();
      if (answer.status < 200 || answer.status >= 300) return null;
      return (state.openableShelves() ?? []).map((s) => s.id);
    },
    markNotHeld: (shelfId) => {
      // The list the page keeps drops the shelf until the service's next list says otherwise.
      const uid = state.userId();
      const listed = uid === null ? undefined : state.shelves(uid);
      if (uid === null || listed === undefined) return;
      state.keepListing(uid, { shelves: listed.filter((s) => s.id !== shelfId) });
    },
    choose: (shelfId) => state.choose(shelfId),
  };

  return {
    openShelf: async (args: { shelfId?: unknown }): Promise<OpenAnswer> => {
      const open = ports.device?.open;
      if (open === undefined) return OPEN_FAILED;
      if (typeof args.shelfId !== "string" || args.shelfId === "") return Object.freeze({ status: "unavailable", reason: "bad_args" });
      return open(args.shelfId, accountSide);
    },

    closeShelfHere: async (args: { shelfId?: unknown }): Promise<CloseHereAnswer> => {
      const device = ports.device;
      const accounts = device?.accounts;
      if (device === undefined || accounts === undefined) return Object.freeze({ status: "refused", reason: "failed" });
      return closeShelfHere(
        {
          isDeviceShelf: (shelfId) => device.ops.isDeviceShelf({ shelfId }),
          userId: () => state.userId(),
          openable: () => (state.openableShelves() ?? []).map((s) => s.id),
          closed: device.closed,
          saveTabs: (shelfId) => ports.saveTabs(shelfId, true),
          discard: (shelfId) => {
            const uid = state.userId();
            if (uid === null) throw new Error("signed out while closing a shelf here");
            return accounts.discard(uid, shelfId);
          },
          // Shelves kept only on this device come with moving them to the cloud; none yet.
          keptOnlyHere: () => [],
        },
        args,
      );
    },

    observeShelfGone: (args: { shelfId?: unknown }): Observer<boolean> => {
      const accounts = ports.device?.accounts;
      const shelfId = typeof args.shelfId === "string" ? args.shelfId : "";
      if (accounts === undefined || shelfId === "") return NOT_GONE;
      return { getSnapshot: () => accounts.isGone(shelfId), subscribe: (listener) => accounts.subscribeGone(listener) };
    },
  };
}
