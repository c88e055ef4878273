// The device's UI settings: one local-storage record holding the display theme, the two zoom
// levels and a few switches. Every read is normalised, so a hand-edited or older record never
// reaches a screen in a shape it does not expect; unreadable storage gives the defaults.

export type DisplayTheme = "simulated" | "night" | "system" | "real";
export type ShelfSortKey = "created" | "modified" | "title";
export type SortDirection = "asc" | "desc";

export interface ShelfSort {
  readonly key: ShelfSortKey;
  readonly dir: SortDirection;
}

export interface UiSettings {
  readonly typewriterMode: boolean;
  readonly copyStripsFrontmatter: boolean;
  readonly showArchived: boolean;
  readonly displayTheme: DisplayTheme;
  readonly noteZoom: number;
  readonly appZoom: number;
  readonly shelfSort: ShelfSort;
}

export const UI_SETTINGS_KEY = "tessellated-grove:ui-settings";

export const ZOOM_MIN = 70;
export const ZOOM_MAX = 150;
export const ZOOM_STEP = 5;

export const DEFAULT_UI_SETTINGS: UiSettings = Object.freeze({
  typewriterMode: false,
  copyStripsFrontmatter: true,
  showArchived: false,
  displayTheme: "simulated",
  noteZoom: 100,
  appZoom: 100,
  shelfSort: Object.freeze({ key: "modified", dir: "desc" }),
});

const THEMES: readonly DisplayTheme[] = ["simulated", "night", "system", "real"];
const SORT_KEYS: readonly ShelfSortKey[] = ["created", "modified", "title"];

/// The zoom steps the settings screen offers, 70 to 150 in fives.
export function zoomSteps(): number[] {
  const steps: number[] = [];
  for (let zoom = ZOOM_MIN; zoom <= ZOOM_MAX; zoom += ZOOM_STEP) steps.push(zoom);
  return steps;
}

function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

/// A zoom percent: a finite number rounded and clamped to 70..150; anything else is 100.
export function normalizeZoom(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(value)));
}

export function isDisplayTheme(value: unknown): value is DisplayTheme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

function own(record: object, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(record, key) ? (record as Record<string, unknown>)[key] : undefined;
}

export function normalizeShelfSort(value: unknown): ShelfSort {
  const record = typeof value === "object" && value !== null ? value : {};
  const rawKey = own(record, "key");
  const key: ShelfSortKey =
    typeof rawKey === "string" && (SORT_KEYS as readonly string[]).includes(rawKey) ? (rawKey as ShelfSortKey) : "modified";
  const rawDir = own(record, "dir");
  const dir: SortDirection = rawDir === "asc" || rawDir === "desc" ? rawDir : key === "title" ? "asc" : "desc";
  return Object.freeze({ key, dir });
}

/// Any value to a whole settings record; members are read only when the record owns them.
export function normalizeUiSettings(value: unknown): UiSettings {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return DEFAULT_UI_SETTINGS;
  const theme = own(value, "displayTheme");
  return Object.freeze({
    typewriterMode: bool(own(value, "typewriterMode"), DEFAULT_UI_SETTINGS.typewriterMode),
    copyStripsFrontmatter: bool(own(value, "copyStripsFrontmatter"), DEFAULT_UI_SETTINGS.copyStripsFrontmatter),
    showArchived: bool(own(value, "showArchived"), DEFAULT_UI_SETTINGS.showArchived),
    displayTheme: isDisplayTheme(theme) ? theme : DEFAULT_UI_SETTINGS.displayTheme,
    noteZoom: normalizeZoom(own(value, "noteZoom")),
    appZoom: normalizeZoom(own(value, "appZoom")),
    shelfSort: normalizeShelfSort(own(value, "shelfSort")),
  });
}

export function sameUiSettings(a: UiSettings, b: UiSettings): boolean {
  return (
    a.typewriterMode === b.typewriterMode &&
    a.copyStripsFrontmatter === b.copyStripsFrontmatter &&
    a.showArchived === b.showArchived &&
    a.displayTheme === b.displayTheme &&
    a.noteZoom === b.noteZoom &&
    a.appZoom === b.appZoom &&
    a.shelfSort.key === b.shelfSort.key &&
    a.shelfSort.dir === b.shelfSort.dir
  );
}

/// The slice of Storage this module needs, so tests can hand in one that throws.
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/// The page's local storage, or none where reaching it throws (a locked-down profile).
export function pageLocalStorage(): KeyValueStore | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

type Listener = (settings: UiSettings) => void;

/// The settings record of one storage, with its subscribers.
export class UiSettingsStore {
  private readonly listeners = new Set<Listener>();

  constructor(private readonly storage: () => KeyValueStore | undefined = pageLocalStorage) {}

  read(): UiSettings {
    try {
      const text = this.storage()?.getItem(UI_SETTINGS_KEY);
      if (text == null) return DEFAULT_UI_SETTINGS;
      return normalizeUiSettings(JSON.parse(text));
    } catch {
      return DEFAULT_UI_SETTINGS;
    }
  }

  /// Stores the normalised record and tells every subscriber, even when storing failed: the
  /// page keeps working with the new values for as long as it runs.
  write(record: UiSettings): UiSettings {
    const normalized = normalizeUiSettings(record);
    try {
      this.storage()?.setItem(UI_SETTINGS_KEY, JSON.stringify(normalized));
    } catch {
      // A full or refused storage keeps the old record on disk; this page still shows the new.
    }
    for (const listener of Array.from(this.listeners)) {
      try {
        listener(normalized);
      } catch (error) {
        console.error("[ui] a settings listener failed", error);
      }
    }
    return normalized;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}

/// The page's one settings store.
export const uiSettings = new UiSettingsStore();
