// Which account and shelf a call belongs to. Every read of the person compares it with the last
// one seen; a change raises the account generation, so a call that started under one account
// can tell, when its answer comes back, that it must not reach another's data.
//
// Single-threaded: the page's event loop.

export const USER_KEY = "tessellated-grove:userId";
export const ENDED_KEY = "tessellated-grove:sessionEnded";
export const LAST_SHELF_KEY = "tessellated-grove:lastShelfId";

export class StaleSessionError extends Error {
  constructor() {
    super("The signed-in account changed during this operation.");
    this.name = "StaleSessionError";
  }
}

export interface ScopeStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  /** Another tab's writes: key null when the store was cleared. Answers the way to stop. */
  watch?(listener: (key: string | null, oldValue: string | null, newValue: string | null) => void): () => void;
}

function memoryStore(): ScopeStore {
  const map = new Map<string, string>();
  return { get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) };
}

let store: ScopeStore = memoryStore();
let installed = false;
let firstEarlyWrite: string | undefined;
let openShelf: string | null = null;
let scopedShelf: string | null = null;
let lastPerson: string | null | undefined;
let generation = 0;
const listeners = new Set<() => void>();
const endListeners = new Set<(uid: string) => void>();
const replacedListeners = new Set<(from: string, to: string) => void>();
let unwatch: (() => void) | undefined;

function read(key: string): string | null {
  try {
    return store.get(key);
  } catch {
    return null;
  }
}

function tell(): void {
  for (const l of [...listeners]) {
    try {
      l();
    } catch {
      // A listener's failure is its own.
    }
  }
}

export function installScopeStore(next: ScopeStore): void {
  if (firstEarlyWrite !== undefined) {
    throw new Error("The signed-in account was written before the composition root installed its store (lib/authScope.ts), first here: " + firstEarlyWrite);
  }
  unwatch?.();
  unwatch = undefined;
  store = next;
  installed = true;
  if (listeners.size > 0 && store.watch !== undefined) unwatch = store.watch(onStorage);
}

function writePerson(uid: string | null): void {
  if (!installed && firstEarlyWrite === undefined) firstEarlyWrite = new Error().stack ?? "";
  if (uid === null) store.remove(USER_KEY);
  else store.set(USER_KEY, uid);
}

export function getAuthUserId(): string | null {
  const person = read(USER_KEY);
  if (lastPerson !== undefined && person !== lastPerson) {
    generation++;
    lastPerson = person;
    tell();
  }
  lastPerson = person;
  return person;
}

export function getAuthGeneration(): number {
  getAuthUserId();
  return generation;
}

/** A check that throws `StaleSessionError` when the person or generation moved since now. */
export function captureAccount(): () => void {
  const person = getAuthUserId();
  const gen = generation;
  return () => {
    if (getAuthUserId() !== person || generation !== gen) throw new StaleSessionError();
  };
}

export function getAuthShelfId(): string | null {
  return scopedShelf ?? openShelf;
}

function onStorage(key: string | null, oldValue: string | null, newValue: string | null): void {
  if (key !== null && key !== USER_KEY) return;
  if (key === USER_KEY && oldValue !== null && newValue !== null && oldValue !== newValue) {
    for (const l of [...replacedListeners]) {
      try {
        l(oldValue, newValue);
      } catch {
        // A listener's failure is its own.
      }
    }
  }
  const before = generation;
  getAuthUserId();
  if (generation === before) {
    generation++;
    tell();
  }
}

/** Listens to the scope; the store is watched only while someone listens. */
export function subscribeAuthScope(listener: () => void): () => void {
  listeners.add(listener);
  if (unwatch === undefined && store.watch !== undefined) unwatch = store.watch(onStorage);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && unwatch !== undefined) {
      unwatch();
      unwatch = undefined;
    }
  };
}

export function subscribeAccountReplaced(listener: (from: string, to: string) => void): () => void {
  replacedListeners.add(listener);
  return () => void replacedListeners.delete(listener);
}

export function subscribeSessionEnded(listener: (uid: string) => void): () => void {
  endListeners.add(listener);
  return () => void endListeners.delete(listener);
}

export function signIn(uid: string, shelf: string | null): void {
  store.remove(ENDED_KEY);
  writePerson(uid);
  openShelf = shelf;
  if (shelf !== null) store.set(`${LAST_SHELF_KEY}:${uid}`, shelf);
  getAuthUserId();
}

export function signOut(): void {
  openShelf = null;
  writePerson(null);
  getAuthUserId();
}

export function markSessionEnded(): void {
  const uid = getAuthUserId();
  if (uid === null) return;
  store.set(ENDED_KEY, uid);
  for (const l of [...endListeners]) {
    try {
      l(uid);
    } catch {
      // A listener's failure is its own.
    }
  }
}

export function sessionWasEnded(uid: string): boolean {
  return read(ENDED_KEY) === uid;
}

/** Runs a call with a shelf scoped for its synchronous part. */
export function withShelf<T>(shelf: string | null, call: () => T): T {
  const before = scopedShelf;
  scopedShelf = shelf;
  try {
    return call();
  } finally {
    scopedShelf = before;
  }
}

/** Wraps a call to run later in the shelf and account captured now. */
export function inScope<A extends unknown[], T>(call: (...args: A) => T): (...args: A) => T {
  const shelf = getAuthShelfId();
  const check = captureAccount();
  return (...args) => {
    check();
    return withShelf(shelf, () => call(...args));
  };
}
