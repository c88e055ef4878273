// The settings panel's rules, apart from its screens: the panel state and the location query
// that sets it, which sections show and in what order, and the small texts and checks of the
// sections (plan periods, usage bars, the close-account confirmation).

import { formatBytes } from "../../lib/ui/byteSize";

export type PanelState = "closed" | "open" | "delete-account" | "markdown-mirror";

export type SectionId = "display" | "device" | "mirror" | "you" | "account" | "plan" | "usage" | "deleted" | "about";

export interface Section {
  readonly id: SectionId;
  readonly title: string;
}

const SECTIONS: readonly Section[] = Object.freeze([
  { id: "display", title: "Display" },
  { id: "device", title: "This device" },
  { id: "mirror", title: "Markdown Mirror" },
  { id: "you", title: "Preferences" },
  { id: "account", title: "Account" },
  { id: "plan", title: "Plan" },
  { id: "usage", title: "Usage" },
  { id: "deleted", title: "Deleted shelves" },
  { id: "about", title: "About" },
]);

export interface SectionContext {
  readonly versionsCacheAvailable: boolean;
  readonly deviceShelfOpen: boolean;
  readonly mirrorAvailable: boolean;
  readonly signedIn: boolean;
  readonly signInPossible: boolean;
  readonly deletedCount: number;
  /// The section the panel was opened on, which stays while the panel is open.
  readonly openedOn: SectionId | null;
}

/// The sections shown, in their fixed order.
export function shownSections(ctx: SectionContext): readonly Section[] {
  const shown: Record<SectionId, boolean> = {
    display: true,
    device: ctx.versionsCacheAvailable || ctx.deviceShelfOpen,
    mirror: ctx.mirrorAvailable,
    you: true,
    account: ctx.signedIn || ctx.signInPossible,
    plan: ctx.signedIn,
    usage: ctx.signedIn,
    deleted: ctx.signedIn && (ctx.deletedCount > 0 || ctx.openedOn === "deleted"),
    about: true,
  };
  return SECTIONS.filter((s) => shown[s.id]);
}

const OPEN_QUERY: Readonly<Record<string, "delete-account" | "markdown-mirror">> = Object.freeze({ "delete-account": "delete-account", "markdown-mirror": "markdown-mirror" });

/// The panel state a location's query asks for, and the query without it (the location is
/// replaced by it once the state is set).
export function panelStateFromQuery(search: string): { state: "delete-account" | "markdown-mirror"; rest: string } | null {
  const params = new URLSearchParams(search);
  const open = params.get("open");
  if (open === null || !Object.prototype.hasOwnProperty.call(OPEN_QUERY, open)) return null;
  params.delete("open");
  const rest = params.toString();
  return { state: OPEN_QUERY[open]!, rest: rest === "" ? "" : `?${rest}` };
}

/// The section a panel state opens on: the account section for closing the account, the mirror
/// section when it is shown, else the chosen one when shown, else the first.
export function openingSection(state: PanelState, sections: readonly Section[], chosen: SectionId | null): SectionId | null {
  const has = (id: SectionId) => sections.some((s) => s.id === id);
  if (state === "delete-account" && has("account")) return "account";
  if (state === "markdown-mirror" && has("mirror")) return "mirror";
  if (chosen !== null && has(chosen)) return chosen;
  return sections[0]?.id ?? null;
}

/// A history period: in years when a whole number of years, else weeks when a whole number of
/// weeks, else days.
export function periodText(days: number): string {
  const n = Math.max(0, Math.floor(days));
  const unit = (count: number, one: string) => `${count} ${one}${count === 1 ? "" : "s"}`;
  if (n > 0 && n % 365 === 0) return unit(n / 365, "year");
  if (n > 0 && n % 7 === 0) return unit(n / 7, "week");
  return unit(n, "day");
}

/// A bar's fill, 0 to 100 %.
export function usagePercent(used: unknown, limit: unknown): number {
  if (typeof used !== "number" || typeof limit !== "number" || !Number.isFinite(used) || !Number.isFinite(limit) || limit <= 0) return 0;
  return Math.min(100, Math.max(0, (used / limit) * 100));
}

export function usageLine(used: number, limit: number): string {
  return `${formatBytes(used)} of ${formatBytes(limit)}`;
}

/// Dates with day, full month and year.
export function longDate(ms: number): string {
  return new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "long", year: "numeric" }).format(new Date(ms));
}

export interface PlanLimits {
  readonly historyDays: number;
  readonly storageBytes: number;
  readonly uploadBytes: number;
  readonly moveBytes: number;
}

export interface PlanShown {
  readonly name: string;
  readonly renewal: string | null;
  readonly limits: readonly string[];
  readonly moveAllowance: string;
}

const PLAN_DEFAULTS: Readonly<Record<"free" | "plus", PlanLimits>> = Object.freeze({
  free: { historyDays: 7, storageBytes: 1_073_741_824, uploadBytes: 1_073_741_824, moveBytes: 1_073_741_824 },
  plus: { historyDays: 365, storageBytes: 10_737_418_240, uploadBytes: 10_737_418_240, moveBytes: 1_073_741_824 },
});

function num(record: Record<string, unknown>, key: string, fallback: number): number {
  const value = record[key];
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : fallback;
}

function planName(plan: string): string {
  return plan === "free" ? "Free" : plan === "plus" ? "Plus" : plan;
}

/// What the plan section shows of the service's answer; the plan's defaults fill what it left out.
export function planShown(plan: unknown, renewal: unknown, limits: unknown): PlanShown {
  const id = typeof plan === "string" && plan !== "" ? plan : "free";
  const base = PLAN_DEFAULTS[id === "plus" ? "plus" : "free"];
  const l = typeof limits === "object" && limits !== null ? (limits as Record<string, unknown>) : {};
  const historyDays = num(l, "historyDays", base.historyDays);
  const storage = num(l, "storageBytes", base.storageBytes);
  const uploads = num(l, "uploadBytes", base.uploadBytes);
  const move = num(l, "moveBytes", base.moveBytes);
  let renewalText: string | null = null;
  if (id !== "free" && typeof renewal === "object" && renewal !== null) {
    const r = renewal as Record<string, unknown>;
    const at = typeof r.at === "number" ? longDate(r.at) : null;
    if (at !== null && r.kind === "renews") renewalText = `Renews on ${at}.`;
    else if (at !== null && r.kind === "ends") renewalText = `Ends on ${at}.`;
    else if (at !== null && r.kind === "failed") renewalText = `The last payment failed. ${planName(id)} stays until ${at}.`;
  }
  return {
    name: planName(id),
    renewal: renewalText,
    limits: [`${periodText(historyDays)} of version history`, `${formatBytes(storage)} storage`, `${formatBytes(uploads)} monthly uploads`],
    moveAllowance: `Moving a shelf to the cloud has its own allowance of ${formatBytes(move)} a month, on both plans, before it counts toward monthly uploads.`,
  };
}

/// Whether "Delete account" may be pressed.
export function closeAccountReady(form: { typed: string; password: string; code: string; codeAsked: boolean }, email: string): boolean {
  const same = form.typed.trim().toLowerCase() === email.trim().toLowerCase() && email.trim() !== "";
  return same && form.password !== "" && (!form.codeAsked || form.code.trim() !== "");
}

/// Whether "Save" of the display name may be pressed.
export function displayNameSavable(typed: string, stored: string): boolean {
  const next = typed.trim();
  return next !== "" && next !== stored.trim();
}

/// What a refusal of the account service says on the panel.
export function refusalWords(answer: { code?: string; httpStatus?: number }, messages: (code: unknown) => string): string {
  if (answer.code === undefined && answer.httpStatus === undefined) return "Your account is on the server. Try again when you are online.";
  return messages(answer.code);
}

/// A stepper's next value: a step of `step` toward the direction, held to min..max.
export function stepValue(value: number, direction: 1 | -1, range: { min: number; max: number; step: number }): number {
  return Math.min(range.max, Math.max(range.min, value + direction * range.step));
}
