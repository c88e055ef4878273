// E-ink readers: the first start on such a device switches the look to true e-ink, once. The
// marker keeps later starts from asking again, so a person who picks Paper afterwards keeps it.

import type { KeyValueStore, UiSettingsStore } from "./settings";

export const EINK_CHECKED_KEY = "tesselgrove:eink-checked";

const MAKERS = ["onyx", "bigme", "boyue", "boeye", "haoqing", "hyread", "artatech", "fidibo", "linfiny", "storytel"];
const READERS = ["kindle", "kobo", "remarkable", "pocketbook", "boox", "onyx", "tolino"];
const DEVICE_TOKEN = /Device\/([A-Za-z0-9]+)_[A-Za-z0-9-]+/g;

/// Whether a user agent and the display's media queries describe an e-paper reader.
export function isEinkDevice(userAgent: string, matches: (query: string) => boolean): boolean {
  for (const token of userAgent.matchAll(DEVICE_TOKEN)) {
    if (MAKERS.includes((token[1] ?? "").toLowerCase())) return true;
  }
  if (matches("(update: slow)") || matches("(monochrome)")) return true;
  const plain = userAgent.replace(DEVICE_TOKEN, "").toLowerCase();
  if (plain.includes("silk") || plain.includes("fire")) return false;
  return READERS.some((reader) => plain.includes(reader));
}

/// Runs the first-start check: true when it switched the stored theme to true e-ink.
export function detectEinkOnce(
  store: UiSettingsStore,
  marker: KeyValueStore | undefined,
  userAgent: string,
  matches: (query: string) => boolean,
): boolean {
  try {
    if (!marker || marker.getItem(EINK_CHECKED_KEY) === "1") return false;
    marker.setItem(EINK_CHECKED_KEY, "1");
  } catch {
    return false;
  }
  const settings = store.read();
  if (settings.displayTheme === "real" || !isEinkDevice(userAgent, matches)) return false;
  store.write({ ...settings, displayTheme: "real" });
  return true;
}
