// The account-level application: one frozen object of operations over `AccountPorts`, built
// once per page. Operations are registered as data in one table and looked up by own member,
// so a name from outside never reaches an inherited member. No operation throws to a screen: a
// failure becomes a refusal record, and a read answers its empty value.

import { EMPTY_PLAN, OFF_STATE } from "../../lib/mirror";
import { Account } from "./account";
import { accessTable, type AccessTable } from "./access";
import { buildDesktopParts, localCopyObservers, type DesktopParts } from "./desktopParts";
import { PREFERENCE_RANGES } from "./preferences";
import { ProviderFlow } from "./provider";
import { Panes } from "./panes";
import { Shelves } from "./shelves";
import { SignIns } from "./signIn";
import { AccountState } from "./state";
import type { AccountPorts } from "./types";
import { accountShelfOperations } from "../shelves/accountOps";
import { RESCUED_FALLBACKS, rescuedMembers } from "./rescued";

type Operation = (args: Record<string, unknown>) => unknown;

const FAILED = Object.freeze({ status: "refused", reason: "failed" });
const DEVICE_FAILED = Promise.resolve(Object.freeze({ status: "failed" as const }));
const NO_DEVICE_SHELVES = Object.freeze({ getSnapshot: () => Object.freeze([]), subscribe: () => () => undefined });
const NOT_CLOSED = Object.freeze({ getSnapshot: () => false, subscribe: () => () => undefined });

function freezeAnswer<T>(value: T): T {
  return typeof value === "object" && value !== null && !Object.isFrozen(value) ? Object.freeze(value) : value;
}

/// Wraps an operation so that it answers a frozen record and never throws (a rejected promise
/// becomes `fallback`).
function guarded(run: (args: Record<string, unknown>) => unknown, fallback: unknown, log: AccountPorts["log"], name: string): (args?: unknown) => unknown {
  return (args?: unknown) => {
    const record = typeof args === "object" && args !== null ? (args as Record<string, unknown>) : {};
    try {
      const out = run(record);
      if (out instanceof Promise) {
        return out.then(freezeAnswer, (error: unknown) => {
          log(`[account] ${name} failed:`, error instanceof Error ? error.message : String(error));
          return fallback;
        });
      }
      return freezeAnswer(out);
    } catch (error) {
      log(`[account] ${name} failed:`, error instanceof Error ? error.message : String(error));
      return fallback;
    }
  };
}

function buildTable(ports: AccountPorts) {
  const state = new AccountState(ports);
  const signIns = new SignIns(ports, state);
  const provider = new ProviderFlow(ports, signIns);
  const shelves = new Shelves(ports, state);
  const account = new Account(ports, state);
  const panes = new Panes(ports);
  const here = accountShelfOperations(ports, state);
  const unavailable = Object.freeze({ status: "refused", reason: "provider_unavailable" });
  const parts = buildDesktopParts(ports, shelves.listing);
  const copies = localCopyObservers(parts.mirror);
  const noAsks = Object.freeze({ getSnapshot: () => Object.freeze([]), subscribe: () => () => undefined });
  const table = {
    // Sign-in and sign-up.
    signIn: (a: Record<string, unknown>) => signIns.signIn(a),
    verifySecondFactor: (a: Record<string, unknown>) => signIns.verifySecondFactor(a),
    providerSignInHref: (a: Record<string, unknown>) => providerHref(ports.apiBase(), a),
    providerSignInInApp: () => provider.available,
    providerSignInWaits: () => provider.waitsForBrowser,
    cancelProviderSignInInApp: () => provider.cancel(),
    signInWithProviderInApp: (a: Record<string, unknown>) => provider.signIn(a.provider),
    openSignInWindow: () => unavailable,
    hearSignInWindow: () => unavailable,
    adoptPageLoadSession: () => signIns.adoptPageLoadSession(),
    finishProviderSignup: (a: Record<string, unknown>) => signIns.finishProviderSignup(a),
    requestSignup: (a: Record<string, unknown>) => signIns.requestSignup(a),
    confirmMailCode: (a: Record<string, unknown>) => signIns.confirmMailCode(a),
    completeSignup: (a: Record<string, unknown>) => signIns.completeSignup(a),
    requestPasswordReset: (a: Record<string, unknown>) => signIns.requestPasswordReset(a),
    resetPassword: (a: Record<string, unknown>) => signIns.resetPassword(a),
    // Account.
    readTwoFactor: () => account.readTwoFactor(),
    readStorage: () => account.readStorage(),
    readPlan: () => account.readPlan(),
    beginTwoFactor: (a: Record<string, unknown>) => account.beginTwoFactor(a),
    confirmTwoFactor: (a: Record<string, unknown>) => account.confirmTwoFactor(a),
    manageTwoFactor: (a: Record<string, unknown>) => account.manageTwoFactor(a),
    setDisplayName: (a: Record<string, unknown>) => account.setDisplayName(a),
    changePassword: (a: Record<string, unknown>) => account.changePassword(a),
    closeAccount: (a: Record<string, unknown>) => account.closeAccount(a),
    observeAccountProfile: () => account.profile,
    endSession: (a: Record<string, unknown>) => account.endSession(a),
    subscribeSessionRefusal: (a: Record<string, unknown>) =>
      typeof a.listener === "function" ? ports.subscribeSessionRefusal(a.listener as (path: string, status: number) => void) : () => undefined,
    logout: (a: Record<string, unknown>) => account.logout(a),
    rememberReturnPath: (a: Record<string, unknown>) => account.rememberReturnPath(a),
    takeReturnPath: () => account.takeReturnPath(),
    // Service shelves.
    createShelf: (a: Record<string, unknown>) => shelves.createShelf(a),
    renameShelf: (a: Record<string, unknown>) => shelves.renameShelf(a),
    deleteShelf: (a: Record<string, unknown>) => shelves.deleteShelf(a),
    leaveShelf: (a: Record<string, unknown>) => shelves.leaveShelf(a),
    restoreShelf: (a: Record<string, unknown>) => shelves.restoreShelf(a),
    observeDeletedShelves: () => shelves.deletedList,
    observeShelfListing: () => shelves.listing,
    holdsShelf: (a: Record<string, unknown>) => shelves.holdsShelf(a.shelfId),
    chooseShelf: (a: Record<string, unknown>) => shelves.chooseShelf(a),
    shelfLabel: (a: Record<string, unknown>) => shelves.shelfLabel(a.shelfId),
    observeShelfLabel: (a: Record<string, unknown>) => shelves.observeShelfLabel(a.shelfId),
    shelfRetentionDays: (a: Record<string, unknown>) => shelves.shelfRetentionDays(a.shelfId),
    ownsAShelf: () => shelves.ownsAShelf(),
    readHomeShelf: () => shelves.readHomeShelf(),
    findHomeShelf: () => shelves.findHomeShelf(),
    // Shelves held on this device: opening, closing here, and whether the service still serves one.
    openShelf: (a: Record<string, unknown>) => here.openShelf(a),
    closeShelfHere: (a: Record<string, unknown>) => here.closeShelfHere(a),
    observeShelfGone: (a: Record<string, unknown>) => here.observeShelfGone(a),
    // Device shelves: kept on this device alone, with no account.
    offlineShelvesAvailable: () => ports.device !== undefined,
    isDeviceShelf: (a: Record<string, unknown>) => ports.device?.ops.isDeviceShelf(a) ?? false,
    observeDeviceShelves: () => ports.device?.ops.observeDeviceShelves() ?? NO_DEVICE_SHELVES,
    createDeviceShelf: (a: Record<string, unknown>) => ports.device?.ops.createDeviceShelf(a) ?? DEVICE_FAILED,
    renameDeviceShelf: (a: Record<string, unknown>) => ports.device?.ops.renameDeviceShelf(a) ?? DEVICE_FAILED,
    deleteDeviceShelf: (a: Record<string, unknown>) => ports.device?.ops.deleteDeviceShelf(a) ?? DEVICE_FAILED,
    findDeviceHome: (a: Record<string, unknown>) => ports.device?.ops.findDeviceHome(a) ?? DEVICE_FAILED,
    shelfClosedHere: (a: Record<string, unknown>) => (typeof a.shelfId === "string" ? (ports.device?.closed.has(a.shelfId) ?? false) : false),
    observeShelfClosedHere: (a: Record<string, unknown>) => {
      const closed = ports.device?.closed;
      const shelfId = typeof a.shelfId === "string" ? a.shelfId : "";
      return closed === undefined ? NOT_CLOSED : { getSnapshot: () => closed.has(shelfId), subscribe: (listener: () => void) => closed.subscribe(listener) };
    },
    // Tabs and panes.
    readPaneLayout: (a: Record<string, unknown>) => panes.readPaneLayout(a),
    rememberPaneLayout: (a: Record<string, unknown>) => panes.rememberPaneLayout(a),
    followTab: (a: Record<string, unknown>) => panes.followTab(a),
    newTab: (a: Record<string, unknown>) => panes.newTab(a),
    selectTab: (a: Record<string, unknown>) => panes.selectTab(a),
    closeTabs: (a: Record<string, unknown>) => panes.closeTabs(a),
    closeTabsOf: (a: Record<string, unknown>) => panes.closeTabsOf(a),
    moveTab: (a: Record<string, unknown>) => panes.moveTab(a),
    // Rescued entries.
    ...rescuedMembers(ports.rescued),
    // Preferences and device.
    observePreferences: () => parts.preferences.observer,
    setDevicePreferences: (a: Record<string, unknown>) => parts.preferences.setDevicePreferences(a),
    preferenceRanges: () => PREFERENCE_RANGES,
    setWeekStart: (a: Record<string, unknown>) => parts.preferences.setWeekStart(a),
    setAskBeforeTrash: (a: Record<string, unknown>) => parts.preferences.setAskBeforeTrash(a),
    askBeforeTrash: () => parts.preferences.read().askBeforeTrash,
    setRecentCount: (a: Record<string, unknown>) => parts.preferences.setRecentCount(a),
    copyText: (a: Record<string, unknown>) => panes.copyText(a),
    // Markdown Mirror and updates. The system settings of another platform ask nothing here.
    observeLocalCopy: (a: Record<string, unknown>) => copies.one(a.shelfId),
    observeLocalCopies: () => copies.all,
    setLocalCopy: (a: Record<string, unknown>) => parts.mirror.setLocalCopy(a),
    localCopyErasePlan: async (a: Record<string, unknown>) => (await parts.mirror.erasePlan(a.shelfId)) ?? EMPTY_PLAN,
    openLocalCopyFolder: (a: Record<string, unknown>) => parts.mirror.reveal(a.shelfId),
    openMirrorSystemSettings: () => false,
    recheckMirrorSystem: (a: Record<string, unknown>) => parts.mirror.state(typeof a.shelfId === "string" ? a.shelfId : ""),
    observeMirrorSettingsAsks: () => noAsks,
    observeAppUpdate: () => parts.appUpdate,
    restartToUpdate: () => parts.updates?.restartToUpdate() ?? Promise.resolve(Object.freeze({ status: "none" as const })),
  };
  desktopParts.set(table, parts);
  standings.set(table, {
    access: accessTable(state),
    rereadShelves: async () => void (await state.refreshListing()),
  });
  return table;
}

const desktopParts = new WeakMap<object, DesktopParts>();

/// What the page's start takes from an application for the local commit: the person's standing
/// on each shelf, and a fresh read of the account's list (after the service refused a change
/// for want of access).
export interface AccountStandings {
  readonly access: AccessTable;
  readonly rereadShelves: () => Promise<void>;
}

const standings = new WeakMap<object, AccountStandings>();

/// What each operation answers when it failed unexpectedly.
const FALLBACKS: Readonly<Record<string, unknown>> = Object.freeze({
  providerSignInHref: "",
  providerSignInInApp: false,
  providerSignInWaits: false,
  holdsShelf: false,
  chooseShelf: false,
  shelfLabel: "",
  shelfRetentionDays: 365,
  ownsAShelf: false,
  readHomeShelf: null,
  findHomeShelf: Object.freeze({ status: "failed" }),
  rememberPaneLayout: false,
  readPaneLayout: Object.freeze({ width: null, open: null }),
  takeReturnPath: null,
  rememberReturnPath: false,
  copyText: Object.freeze({ status: "failed" }),
  offlineShelvesAvailable: false,
  isDeviceShelf: false,
  observeDeviceShelves: NO_DEVICE_SHELVES,
  createDeviceShelf: Object.freeze({ status: "failed" }),
  renameDeviceShelf: Object.freeze({ status: "failed" }),
  deleteDeviceShelf: Object.freeze({ status: "failed" }),
  findDeviceHome: Object.freeze({ status: "failed" }),
  shelfClosedHere: false,
  observeShelfClosedHere: NOT_CLOSED,
  setLocalCopy: OFF_STATE,
  localCopyErasePlan: EMPTY_PLAN,
  openLocalCopyFolder: false,
  openMirrorSystemSettings: false,
  recheckMirrorSystem: OFF_STATE,
  restartToUpdate: Object.freeze({ status: "failed" }),
  askBeforeTrash: true,
  preferenceRanges: PREFERENCE_RANGES,
  openShelf: Object.freeze({ status: "unavailable", reason: "failed" }),
  observeShelfGone: NOT_CLOSED,
  ...RESCUED_FALLBACKS,
});

type Table = ReturnType<typeof buildTable>;
export type OperationName = keyof Table;

/// The account application: each member an operation of the table.
export type AccountApplication = { readonly [K in OperationName]: (args?: Parameters<Table[K]>[0]) => ReturnType<Table[K]> } & {
  /// Runs an operation by name; a name that is not one throws "Unknown application query".
  readonly call: (name: string, args?: Record<string, unknown>) => unknown;
};

const POPUP_TAB = /^[A-Za-z0-9_-]{16,43}$/;

/// The address that starts a provider sign-in in a browser tab (the web's way).
export function providerHref(apiBase: string, args: Record<string, unknown>): string {
  const provider = args.provider === "apple" ? "apple" : args.provider === "google" ? "google" : undefined;
  if (provider === undefined) return "";
  const path = typeof args.returnPath === "string" && args.returnPath.startsWith("/") && !args.returnPath.startsWith("//") ? args.returnPath : "/";
  const tab = typeof args.popupTab === "string" && POPUP_TAB.test(args.popupTab) ? `&tab=${args.popupTab}` : "";
  return `${apiBase}/api/oauth/${provider}/start?return=${encodeURIComponent(path)}${tab}`;
}

export function createAccountApplication(ports: AccountPorts): AccountApplication {
  const table = buildTable(ports);
  const operations: Record<string, (args?: unknown) => unknown> = Object.create(null) as Record<string, (args?: unknown) => unknown>;
  for (const [name, run] of Object.entries(table) as unknown as [string, Operation][]) {
    const fallback = Object.prototype.hasOwnProperty.call(FALLBACKS, name) ? FALLBACKS[name] : FAILED;
    operations[name] = guarded(run, fallback, ports.log, name);
  }
  operations.call = (name: unknown, args?: unknown) => {
    if (typeof name !== "string" || name === "call" || !Object.prototype.hasOwnProperty.call(operations, name)) throw new Error("Unknown application query");
    return (operations[name] as (args?: unknown) => unknown)(args);
  };
  const app = Object.freeze(operations) as unknown as AccountApplication;
  const parts = desktopParts.get(table);
  if (parts) desktopParts.set(app, parts);
  const standing = standings.get(table);
  if (standing) standings.set(app, standing);
  return app;
}

/// The standings an application was built with.
export function standingsOf(app: AccountApplication): AccountStandings | undefined {
  return standings.get(app);
}

/// The preferences, local copies and update watcher an application was built with, for the
/// page's start (which starts the mirror and answers the tray panel).
export function desktopPartsOf(app: AccountApplication): DesktopParts | undefined {
  return desktopParts.get(app);
}
