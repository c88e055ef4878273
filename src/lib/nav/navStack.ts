// The navigation stack: what each history index of this window's session holds, kept beside
// the browser's history (which tells the page nothing about the entries around it), so that
// Back and Forward know whether they lead anywhere and collapsing to a shelf can jump home.

import { isShelfHomePath, shelfOfPath } from "./paths";

export const NAV_STACK_KEY = "tg:navStack";
export const NAV_STACK_LIMIT = 300;

export type NavKind = "home" | "page" | "overlay" | "login";

export interface NavEntry {
  readonly kind: NavKind;
  readonly shelf: string | null;
}

/// Index → entry. A Map, so no index can reach an inherited member.
export type NavStack = Map<number, NavEntry>;

export interface SessionStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const KINDS: readonly NavKind[] = ["home", "page", "overlay", "login"];

export function parseNavStack(text: string | null): NavStack {
  const stack: NavStack = new Map();
  if (!text) return stack;
  const parsed: unknown = JSON.parse(text);
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return stack;
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    const index = Number(key);
    if (!/^\d+$/.test(key) || !Number.isSafeInteger(index)) continue;
    if (typeof value !== "object" || value === null) continue;
    const { kind, shelf } = value as { kind?: unknown; shelf?: unknown };
    if (!KINDS.includes(kind as NavKind)) continue;
    stack.set(index, { kind: kind as NavKind, shelf: typeof shelf === "string" ? shelf : null });
  }
  return stack;
}

export function serializeNavStack(stack: NavStack): string {
  const out: Record<string, NavEntry> = {};
  for (const index of Array.from(stack.keys()).sort((a, b) => a - b)) out[String(index)] = stack.get(index)!;
  return JSON.stringify(out);
}

/// Keeps the newest `limit` indexes.
export function trimNavStack(stack: NavStack, limit = NAV_STACK_LIMIT): NavStack {
  if (stack.size <= limit) return stack;
  const keep = Array.from(stack.keys()).sort((a, b) => a - b).slice(-limit);
  return new Map(keep.map((index) => [index, stack.get(index)!]));
}

export interface LocationFacts {
  pathname: string;
  /// The browser history entry's own state (flags beside the router's).
  historyState: unknown;
  /// The router's state (`usr`).
  routerState: unknown;
}

function flag(state: unknown, name: string): unknown {
  if (typeof state !== "object" || state === null || !Object.prototype.hasOwnProperty.call(state, name)) return undefined;
  return (state as Record<string, unknown>)[name];
}

export function classifyLocation(facts: LocationFacts): NavKind {
  if (flag(facts.historyState, "tgSidePanel") || flag(facts.historyState, "tgVersionPreview") || flag(facts.routerState, "tgPeekPushed")) {
    return "overlay";
  }
  if (isShelfHomePath(facts.pathname)) return "home";
  if (facts.pathname === "/login" || facts.pathname.startsWith("/login/")) return "login";
  return "page";
}

/// Records one location change into a stack (a new map; the old one is left alone).
export function recordLocation(stack: NavStack, index: number, facts: LocationFacts, pushed: boolean): NavStack {
  const next = new Map(stack);
  if (pushed) for (const key of Array.from(next.keys())) if (key >= index) next.delete(key);
  next.set(index, { kind: classifyLocation(facts), shelf: shelfOfPath(facts.pathname) });
  return trimNavStack(next);
}

export const CAN_GO_BACK = 1;
export const CAN_GO_FORWARD = 2;

/// Bit 1: an entry exists below this index; bit 2: one exists above it.
export function availability(stack: NavStack, index: number): number {
  let bits = 0;
  if (index > 0 && stack.has(index - 1)) bits |= CAN_GO_BACK;
  if (stack.has(index + 1)) bits |= CAN_GO_FORWARD;
  return bits;
}

/// The history index of the entry that collapsing to `shelf` should go back to, or undefined:
/// the earliest home of that shelf after the last login or other shelf's entry, when it lies
/// below `index`.
export function collapseTarget(stack: NavStack, index: number, shelf: string): number | undefined {
  let floor = -1;
  for (let at = index; at >= 0; at -= 1) {
    const entry = stack.get(at);
    if (!entry) continue;
    if (entry.kind === "login" || (entry.shelf !== null && entry.shelf !== shelf)) {
      floor = at;
      break;
    }
  }
  for (let at = floor + 1; at < index; at += 1) {
    const entry = stack.get(at);
    if (entry?.kind === "home" && entry.shelf === shelf) return at;
  }
  return undefined;
}

type Listener = (stack: NavStack) => void;

/// The window's stack in session storage. An unreadable store is logged once and the stack
/// runs in memory (the page only replaces locations then: nothing tells it what lies around).
export class NavStackStore {
  private stack: NavStack;
  private readonly listeners = new Set<Listener>();
  private warned = false;
  private available = true;

  constructor(private readonly storage: () => SessionStore | undefined) {
    this.stack = this.load();
  }

  get usable(): boolean {
    return this.available;
  }

  current(): NavStack {
    return this.stack;
  }

  record(index: number | undefined, facts: LocationFacts, pushed: boolean): void {
    if (index === undefined || !Number.isSafeInteger(index) || index < 0) {
      console.warn("[navStack] entry without idx");
      return;
    }
    this.stack = recordLocation(this.stack, index, facts, pushed);
    this.save();
    for (const listener of Array.from(this.listeners)) listener(this.stack);
  }

  markHome(index: number, shelf: string): void {
    const next = new Map(this.stack);
    next.set(index, { kind: "home", shelf });
    this.stack = next;
    this.save();
    for (const listener of Array.from(this.listeners)) listener(this.stack);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private load(): NavStack {
    let text: string | null;
    try {
      const store = this.storage();
      if (!store) throw new Error("no session storage");
      text = store.getItem(NAV_STACK_KEY);
    } catch {
      this.unavailable();
      return new Map();
    }
    try {
      return parseNavStack(text);
    } catch {
      // Content this page cannot read counts as an empty stack; the store itself still works.
      this.warn();
      return new Map();
    }
  }

  private save(): void {
    try {
      const store = this.storage();
      if (!store) throw new Error("no session storage");
      store.setItem(NAV_STACK_KEY, serializeNavStack(this.stack));
    } catch {
      this.unavailable();
    }
  }

  private unavailable(): void {
    this.available = false;
    this.warn();
  }

  private warn(): void {
    if (this.warned) return;
    this.warned = true;
    console.warn("[navStack] its store is unavailable — replace-only fallback");
  }
}
