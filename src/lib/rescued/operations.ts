// What a person does with a Rescued entry: read it and its earlier sets, take a set out as a
// Markdown file, move every set back into a folder of the open shelf as notes, or delete it.
// Every operation answers a status; none throws. Removal is always conditional on the entry
// being as it was read, so words another window added meanwhile stay.
//
// Page thread only.

import { cleanSegment, NAME_MAX_BYTES, UNTITLED } from "../../../shared/src/fileNames";
import type { RescuedStore } from "./store";
import { DEVICE_PERSON, parseRescuedId, summaryOf, type EarlierWords, type RescuedEntry, type RescuedSummary } from "./types";

/** How many times a removal is tried again when the entry changed under it. */
export const REMOVAL_TRIES = 8;
const MARKDOWN_TYPE = "text/markdown";

export type ReadAnswer = { status: "available"; entry: RescuedSummary; markdown?: string; earlier: readonly EarlierWords[] } | { status: "missing" };
export type OutboundAnswer = { status: "available"; fileName: string; text: string; file: Blob } | { status: "unavailable"; reason: "missing" };
export type SaveAnswer = { status: "saved" } | { status: "canceled" } | { status: "unavailable"; reason: "missing" | "failed" };
export type MoveAnswer = { status: "moved" } | { status: "refused"; reason: string };
export type DeleteAnswer = { status: "deleted" | "changed" | "missing" };

/** One file the move hands to the shelf's import. */
export interface ImportFile {
  readonly name: string;
  readonly size: number;
  readonly source: string;
  readonly title?: string;
}

/** What the shelf's import answered, by file index. */
export interface ImportOutcome {
  /** "ok" when at least one file was taken or none was refused; the refusal's reason otherwise. */
  readonly status: "accepted" | "rejected";
  readonly reason?: string;
  /** The indexes of the files the shelf refused, with their reasons. */
  readonly refused: readonly { index: number; reason: string }[];
}

export interface RescuedPorts {
  store: Pick<RescuedStore, "get" | "removeIfUnchanged">;
  /** The signed-in account's person ("anonymous" when nobody is signed in). */
  accountPerson: () => string;
  /** The shelf open in this window, or null. */
  openShelfId: () => string | null;
  /** Imports Markdown files into a folder of the shelf as notes. */
  importNotes: (shelfId: string, folderId: string | null, files: readonly ImportFile[]) => Promise<ImportOutcome>;
  /** Asks where to save, then writes the text; "canceled" when the person chose nowhere. */
  saveFile: (fileName: string, text: string) => Promise<"saved" | "canceled">;
  log: (...parts: unknown[]) => void;
}

/** The file name a title gives: a path name of at most 255 bytes ending ".md", "Untitled" when blank. */
export function rescuedFileName(title: string): string {
  const stem = title.trim() === "" ? UNTITLED : cleanSegment(title, NAME_MAX_BYTES - ".md".length);
  return stem + ".md";
}

/** The sets of words of an entry, its own first then the earlier ones, with the titles a move gives them. */
export function wordSets(entry: RescuedEntry): { title: string; at: number; markdown: string; earlier: number }[] {
  const earlier = entry.earlier ?? [];
  const base = entry.title.trim();
  const titled = (n: number): string => {
    const suffix = earlier.length === 1 ? " (earlier)" : " (earlier " + n + ")";
    return (base === "" ? UNTITLED : base) + suffix;
  };
  return [
    { title: base, at: entry.at, markdown: entry.markdown ?? "", earlier: -1 },
    ...earlier.map((w, i) => ({ title: titled(i + 1), at: w.at, markdown: w.markdown ?? "", earlier: i })),
  ];
}

/** The entry left after some of its sets went elsewhere; undefined when none is left. */
export function entryWithout(entry: RescuedEntry, gone: ReadonlySet<string>): RescuedEntry | undefined {
  const own = { title: entry.title, at: entry.at, markdown: entry.markdown };
  const left = [own, ...(entry.earlier ?? [])].filter((w) => !gone.has(w.markdown ?? ""));
  const [first, ...rest] = left;
  if (first === undefined) return undefined;
  const out: RescuedEntry = { ...entry, title: first.title, at: first.at, earlier: rest };
  if (first.markdown === undefined) delete (out as { markdown?: string }).markdown;
  else (out as { markdown?: string }).markdown = first.markdown;
  return out;
}

export class RescuedOperations {
  constructor(private readonly ports: RescuedPorts) {}

  private personOf(device: boolean): string {
    return device ? DEVICE_PERSON : this.ports.accountPerson();
  }

  private async entry(id: unknown): Promise<RescuedEntry | undefined> {
    if (typeof id !== "string") return undefined;
    const parsed = parseRescuedId(id);
    if (parsed === undefined) return undefined;
    try {
      return await this.ports.store.get(this.personOf(parsed.device), parsed.shelfId, parsed.itemId);
    } catch (error) {
      this.ports.log("[rescued] an entry could not be read:", messageOf(error));
      return undefined;
    }
  }

  async read(id: unknown): Promise<ReadAnswer> {
    const e = await this.entry(id);
    if (e === undefined) return { status: "missing" };
    const out: ReadAnswer = { status: "available", entry: summaryOf(e), earlier: e.earlier ?? [] };
    if (e.markdown !== undefined) out.markdown = e.markdown;
    return out;
  }

  /// The chosen set (the entry's own, or an earlier one by index) as a Markdown file.
  async outbound(id: unknown, earlier?: unknown): Promise<OutboundAnswer> {
    const e = await this.entry(id);
    const set = e === undefined ? undefined : chosenSet(e, earlier);
    if (set === undefined) return { status: "unavailable", reason: "missing" };
    const fileName = rescuedFileName(set.title);
    return { status: "available", fileName, text: set.markdown, file: new Blob([set.markdown], { type: MARKDOWN_TYPE }) };
  }

  async save(id: unknown, earlier?: unknown): Promise<SaveAnswer> {
    const out = await this.outbound(id, earlier);
    if (out.status !== "available") return out;
    try {
      return { status: await this.ports.saveFile(out.fileName, out.text) };
    } catch (error) {
      this.ports.log("[rescued] a file could not be saved:", messageOf(error));
      return { status: "unavailable", reason: "failed" };
    }
  }

  /// Moves every set of words into the folder as notes; the entry leaves for what was taken.
  async move(id: unknown, shelfId: unknown, folderId: unknown): Promise<MoveAnswer> {
    if (typeof shelfId !== "string" || (folderId !== null && typeof folderId !== "string")) return { status: "refused", reason: "bad_args" };
    const e = await this.entry(id);
    if (e === undefined) return { status: "refused", reason: "missing" };
    if (this.ports.openShelfId() !== shelfId) return { status: "refused", reason: "not_open" };
    const sets = wordSets(e);
    const files: ImportFile[] = sets.map((s) => {
      const name = rescuedFileName(s.title);
      const file: { name: string; size: number; source: string; title?: string } = { name, size: new Blob([s.markdown]).size, source: s.markdown };
      if (s.title !== "") file.title = s.title;
      return file;
    });
    let outcome: ImportOutcome;
    try {
      outcome = await this.ports.importNotes(shelfId, folderId, files);
    } catch (error) {
      this.ports.log("[rescued] the words could not be moved:", messageOf(error));
      return { status: "refused", reason: "failed" };
    }
    const refused = new Set(outcome.refused.map((r) => r.index));
    const taken = sets.filter((_, i) => !refused.has(i));
    if (outcome.status === "rejected" || taken.length === 0) return { status: "refused", reason: outcome.reason ?? outcome.refused[0]?.reason ?? "failed" };
    const removed = await this.removeSets(e, new Set(taken.map((s) => s.markdown)));
    if (!removed) return { status: "refused", reason: "failed" };
    return taken.length === sets.length ? { status: "moved" } : { status: "refused", reason: "partly" };
  }

  /// Takes the sets out of the entry, trying again while other windows change it, and keeping
  /// whatever they added.
  private async removeSets(first: RescuedEntry, gone: ReadonlySet<string>): Promise<boolean> {
    let now: RescuedEntry | undefined = first;
    for (let attempt = 0; attempt < REMOVAL_TRIES && now !== undefined; attempt++) {
      const left = entryWithout(now, gone);
      try {
        if (await this.ports.store.removeIfUnchanged(now, left)) return true;
        now = await this.ports.store.get(now.person, now.shelfId, now.itemId);
      } catch (error) {
        this.ports.log("[rescued] moved words could not be taken out of Rescued:", messageOf(error));
        return false;
      }
    }
    // Gone meanwhile: nothing of it is left to remove.
    return now === undefined;
  }

  /// Deletes the entry only when it is as it was shown.
  async remove(id: unknown, shown: unknown): Promise<DeleteAnswer> {
    const e = await this.entry(id);
    if (e === undefined) return { status: "missing" };
    const seen = shownOf(shown);
    if (seen === undefined || seen.at !== e.at || seen.earlier !== (e.earlier?.length ?? 0)) return { status: "changed" };
    try {
      if (await this.ports.store.removeIfUnchanged(e)) return { status: "deleted" };
    } catch (error) {
      this.ports.log("[rescued] an entry could not be deleted:", messageOf(error));
      throw error;
    }
    return (await this.entry(id)) === undefined ? { status: "missing" } : { status: "changed" };
  }
}

function chosenSet(e: RescuedEntry, earlier: unknown): { title: string; markdown: string } | undefined {
  if (earlier === undefined || earlier === null) return { title: e.title, markdown: e.markdown ?? "" };
  if (typeof earlier !== "number" || !Number.isInteger(earlier)) return undefined;
  const w = e.earlier?.[earlier];
  return w === undefined ? undefined : { title: w.title, markdown: w.markdown ?? "" };
}

function shownOf(shown: unknown): { at: number; earlier: number } | undefined {
  if (typeof shown !== "object" || shown === null) return undefined;
  const at = (shown as { at?: unknown }).at;
  const earlier = (shown as { earlier?: unknown }).earlier;
  if (typeof at !== "number") return undefined;
  const count = typeof earlier === "number" ? earlier : Array.isArray(earlier) ? earlier.length : 0;
  return { at, earlier: count };
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
