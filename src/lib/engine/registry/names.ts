// The names the registry gives things of one account: shelf databases, the wire and removal
// locks, the devices channel; and its errors.

/** The database of a shelf: "tg-engine:", the URI-component-encoded account, ":", the shelf id. */
export function nameOf(account: string, shelf: string): string {
  return "tg-engine:" + encodeURIComponent(account) + ":" + shelf;
}

/** The prefix of every database of the account. */
export function accountPrefix(account: string): string {
  return "tg-engine:" + encodeURIComponent(account) + ":";
}

/** The lock whose holder alone drives a shelf's wire to the service. */
export function wireLockName(database: string): string {
  return "tg-engine-wire:" + database;
}

/** The account's removal lock: exclusive to remove, shared to open. */
export function removalLockName(account: string): string {
  return "tg-engine-removal:" + account;
}

/** The channel the account's tabs share statuses, kicks and sync asks over. */
export function devicesChannelName(account: string): string {
  return "tg-engine-devices:" + encodeURIComponent(account);
}

/** The shelf is no longer this device's. */
export class ShelfNotServed extends Error {
  constructor(readonly shelf: string) {
    super(`device registry: ${shelf} is no longer this device's shelf`);
    this.name = "ShelfNotServed";
  }
}

/** The service refused the session while syncing now: the person signs in again. */
export class WireSessionRefused extends Error {
  constructor(readonly status: number) {
    super(`the service refused the session (${status})`);
    this.name = "WireSessionRefused";
  }
}

/** A read's failure as the pull words it ("log 401", "rows 403"): its status, when it has one. */
export function pullStatus(error: unknown): number | undefined {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  const found = /^(?:log|rows) (\d{3})\b/.exec(message);
  return found === null ? undefined : Number(found[1]);
}
