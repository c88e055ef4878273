// What the note page shows around the editor: the counts of a text, the header's model (face,
// title, pill, marks, version time, trash place) and the words of fork notices.
//
// Pure; callable from any thread.

import { countWords } from "../../../shared/src/text";

export interface Measure {
  words: number;
  chars: number;
  minutes: number;
}

/** Words (runs of non-blank characters), UTF-16 length, and minutes of reading at 200 words a minute (at least 1 when there are words). */
export function measureText(text: string): Measure {
  const words = countWords(text);
  return { words, chars: text.length, minutes: words === 0 ? 0 : Math.max(1, Math.ceil(words / 200)) };
}

/** The counts footer: its text and its accessible name. */
export function countsText(m: Measure, locale?: string): { text: string; label: string } {
  const n = new Intl.NumberFormat(locale, { useGrouping: true });
  const [w, c, min] = [n.format(m.words), n.format(m.chars), n.format(m.minutes)];
  return { text: `${w} words · ${c} chars · ${min} min`, label: `${w} words, ${c} characters, ${min} minute read` };
}

function formatAt(at: number, zone: string, locale: string | undefined, year: boolean): string {
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit", timeZone: zone };
  if (year) options.year = "numeric";
  return new Intl.DateTimeFormat(locale, options).format(new Date(at));
}

/** Whether a zone name is one the platform knows. */
export function validZone(zone: unknown): zone is string {
  if (typeof zone !== "string" || zone === "") return false;
  try {
    new Intl.DateTimeFormat("en", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

export interface ForkNotice {
  forkId: string;
  at: number;
  mine: boolean;
}

/** The words of a note's fork notices; null when there are none. */
export function forkText(forks: readonly ForkNotice[], zone: string, locale?: string): string | null {
  if (forks.length === 0) return null;
  if (forks.length === 1) {
    const f = forks[0] as ForkNotice;
    const who = f.mine ? "Your words" : "Another writer's words";
    return `${who} from ${formatAt(f.at, zone, locale, false)} were set aside when two people changed this note at once. They are kept as a version.`;
  }
  return `Two people changed this note at once, ${forks.length} times. The words set aside are kept in version history.`;
}

export interface HeaderInput {
  /** The time of a version shown, or null. */
  versionAt: number | null;
  trashed: boolean;
  proto: boolean;
  stored: boolean;
  editable: boolean;
  preview: boolean;
  template: boolean;
  archived: boolean;
  library: { name: string; icon: string | null; readable: boolean } | null;
  /** The note's place as a path ("/Shelf" when unknown). */
  where: string | null;
  zone: string;
  locale?: string;
}

export interface HeaderModel {
  face: "version" | "trash" | "note";
  title: { library?: { name: string; icon: string | null }; template: boolean; proto: boolean; editable: boolean };
  pill?: { bookmark: boolean; source: boolean; addProperty: boolean; librarySettings: boolean; draft: boolean };
  marks?: { template: boolean; archived: boolean };
  version?: { when: string };
  trash?: { where: string };
}

export function headerModel(h: HeaderInput): HeaderModel {
  const face: HeaderModel["face"] = h.versionAt !== null ? "version" : h.trashed ? "trash" : "note";
  const title: HeaderModel["title"] = { template: h.template && h.stored, proto: h.proto, editable: h.editable };
  if (h.library !== null) title.library = { name: h.library.name, icon: h.library.icon };
  const out: HeaderModel = { face, title };
  const readable = h.library !== null && h.library.readable;
  if (face === "note") {
    out.pill = {
      bookmark: h.stored,
      source: !h.preview,
      addProperty: h.editable && !h.preview && !h.proto && (h.library === null || readable),
      librarySettings: readable && !h.proto,
      draft: h.proto,
    };
    out.marks = { template: h.template, archived: h.archived };
  }
  if (face === "version" && h.versionAt !== null) out.version = { when: formatAt(h.versionAt, h.zone, h.locale, true) };
  if (face === "trash") out.trash = { where: h.where ?? "/Shelf" };
  return out;
}
