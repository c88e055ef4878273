// The preferences: the device's UI settings record (local, normalised, saved only when it
// changed) and the person's three settings that follow them to every device (recent count,
// week start, ask before trash), kept as the person's setting marks.

import { followMarks, personMarksOf, recordSetting, settingsOf, settingsPerson, shelfMarks } from "../../lib/marks";
import { DEFAULT_RECENT_COUNT, MAX_RECENT_COUNT, MIN_RECENT_COUNT, SETTING_NAMES, type SettingMark, type SettingName } from "../../../shared/src/marks/marks";
import { normalizeUiSettings, sameUiSettings, uiSettings, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP, type UiSettings, type UiSettingsStore } from "../../lib/ui/settings";
import { makeObserver, Signal } from "./observer";
import type { Observer } from "./types";

export interface Preferences {
  readonly device: UiSettings;
  readonly recentCount: number;
  readonly weekStart: 0 | 1;
  readonly askBeforeTrash: boolean;
}

/// Where the person's settings live: the person's marks where the page has them.
export interface PersonSettingsPort {
  /// The newest value of each setting the person has set.
  read(): Partial<Record<SettingName, number>>;
  write(name: SettingName, value: number): Promise<void> | void;
  subscribe(listener: () => void): () => void;
}

/// A person-settings port over the person's marks: the newest mark of each name wins.
export function settingsOfMarks(marks: {
  view(shelfId: string): { settings: readonly SettingMark[] };
  write(request: { queue: { append: readonly SettingMark[] } }): Promise<unknown>;
  listen(listener: () => void): () => void;
}, now: () => number = Date.now): PersonSettingsPort {
  return {
    read() {
      const newest = new Map<SettingName, SettingMark>();
      for (const mark of marks.view("").settings) {
        const had = newest.get(mark.name);
        if (had === undefined || mark.at >= had.at) newest.set(mark.name, mark);
      }
      const out: Partial<Record<SettingName, number>> = {};
      for (const [name, mark] of newest) out[name] = mark.value;
      return out;
    },
    async write(name, value) {
      await marks.write({ queue: { append: [{ family: "setting", name, at: now(), value }] } });
    },
    subscribe: (listener) => marks.listen(listener),
  };
}

/// The page's person settings: the person's marks when their shelf is open here (written in the
/// local commit's queue, so they reach every device), else this page's storage.
export function pagePersonSettings(local: PersonSettingsPort): PersonSettingsPort {
  const writer = () => personMarksOf(settingsPerson());
  return {
    read() {
      const marks = writer();
      if (marks === undefined) return local.read();
      const now = settingsOf(shelfMarks(marks.view(""), marks.pendingMarks(), ""));
      const out: Partial<Record<SettingName, number>> = { recentCount: now.recentCount, askBeforeTrash: now.askBeforeTrash ? 1 : 0 };
      if (now.weekStart !== undefined) out.weekStart = now.weekStart;
      return out;
    },
    async write(name, value) {
      if (writer() === undefined) await local.write(name, value);
      else await recordSetting(name, value);
    },
    subscribe(listener) {
      const a = followMarks(listener);
      const b = local.subscribe(listener);
      return () => {
        a();
        b();
      };
    },
  };
}

const LOCAL_KEY = "tesselgrove:person-settings";

/// The person's settings kept in this page's storage, for as long as the person's marks are not
/// open here; the values are the marks' own, so moving them over is one write each.
export function localPersonSettings(storage: () => Pick<Storage, "getItem" | "setItem"> | undefined): PersonSettingsPort {
  const listeners = new Set<() => void>();
  const read = (): Partial<Record<SettingName, number>> => {
    try {
      const parsed: unknown = JSON.parse(storage()?.getItem(LOCAL_KEY) ?? "{}");
      const out: Partial<Record<SettingName, number>> = {};
      if (typeof parsed !== "object" || parsed === null) return out;
      for (const name of SETTING_NAMES) {
        const value = Object.prototype.hasOwnProperty.call(parsed, name) ? (parsed as Record<string, unknown>)[name] : undefined;
        if (typeof value === "number" && Number.isFinite(value)) out[name] = value;
      }
      return out;
    } catch {
      return {};
    }
  };
  return {
    read,
    write(name, value) {
      try {
        storage()?.setItem(LOCAL_KEY, JSON.stringify({ ...read(), [name]: value }));
      } catch {
        // The page keeps the old value; the control shows what is in force.
      }
      for (const listener of Array.from(listeners)) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/// The locale's first day of the week as a week start: Saturday or Sunday give 0 (Sunday),
/// anything else 1, and a locale that cannot tell gives 1.
export function localeWeekStart(locale: string | undefined = globalThis.navigator?.language): 0 | 1 {
  try {
    const made = new Intl.Locale(locale ?? "en") as Intl.Locale & { getWeekInfo?: () => { firstDay?: number }; weekInfo?: { firstDay?: number } };
    const info = typeof made.getWeekInfo === "function" ? made.getWeekInfo() : made.weekInfo;
    const first = info?.firstDay;
    return first === 6 || first === 7 ? 0 : 1;
  } catch {
    return 1;
  }
}

export const PREFERENCE_RANGES = Object.freeze({ zoom: Object.freeze({ min: ZOOM_MIN, max: ZOOM_MAX, step: ZOOM_STEP }) });

function wholeCount(value: unknown): number | null {
  return typeof value === "number" && Number.isInteger(value) && value >= MIN_RECENT_COUNT && value <= MAX_RECENT_COUNT ? value : null;
}

export class PreferenceStore {
  readonly observer: Observer<Preferences>;
  private readonly swapped = new Signal();

  constructor(
    private person: PersonSettingsPort,
    private readonly device: UiSettingsStore = uiSettings,
    private readonly locale: () => 0 | 1 = () => localeWeekStart(),
  ) {
    this.observer = makeObserver(
      () => this.read(),
      (changed) => {
        const a = this.device.subscribe(changed);
        let b = this.person.subscribe(changed);
        const swap = this.swapped.subscribe(() => {
          b();
          b = this.person.subscribe(changed);
          changed();
        });
        return () => {
          a();
          b();
          swap();
        };
      },
    );
  }

  /// Moves the person's settings to another port (the person's marks once they are open).
  usePersonSettings(port: PersonSettingsPort): void {
    this.person = port;
    this.swapped.tell();
  }

  read(): Preferences {
    const stored = this.person.read();
    const weekStart = stored.weekStart === 0 || stored.weekStart === 1 ? stored.weekStart : this.locale();
    return {
      device: this.device.read(),
      recentCount: wholeCount(stored.recentCount) ?? DEFAULT_RECENT_COUNT,
      weekStart,
      askBeforeTrash: stored.askBeforeTrash === 0 ? false : true,
    };
  }

  /// Merges a partial record over the stored one; stores it only when it changed.
  setDevicePreferences(partial: unknown): UiSettings {
    const before = this.device.read();
    const patch = typeof partial === "object" && partial !== null && !Array.isArray(partial) ? (partial as Record<string, unknown>) : {};
    const merged = normalizeUiSettings({ ...before, ...patch });
    return sameUiSettings(before, merged) ? before : this.device.write(merged);
  }

  async setWeekStart(args: { weekStart?: unknown }): Promise<0 | 1> {
    if (args.weekStart === 0 || args.weekStart === 1) await this.person.write("weekStart", args.weekStart);
    return this.read().weekStart;
  }

  async setAskBeforeTrash(args: { ask?: unknown }): Promise<boolean> {
    if (typeof args.ask === "boolean") await this.person.write("askBeforeTrash", args.ask ? 1 : 0);
    return this.read().askBeforeTrash;
  }

  async setRecentCount(args: { count?: unknown }): Promise<number> {
    const count = wholeCount(args.count);
    if (count !== null) await this.person.write("recentCount", count);
    return this.read().recentCount;
  }
}
