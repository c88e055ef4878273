// The shell's "mirror-fetch" asks: a program opened a placeholder in a shelf's folder whose bytes
// are not on this device. The ask names the folder, the content (sha256) and its size; it is
// served only for a shelf whose folder that is (letter case aside) and one of whose file rows,
// live or trashed, names that content and size, so a folder cannot make the app fetch whatever
// it names. At most four downloads run at once, one per content: asks for a content already
// coming wait for it. "fetched" fills the placeholder (`mirror_hydrate`), "unanswered" refuses it
// as offline, anything else refuses it; an ask of another shape is ignored.
//
// Single-threaded: the page's event loop.

export const FETCHES_AT_ONCE = 4;

export type FetchOutcome = "fetched" | "unanswered" | "refused";

export interface FetchPorts {
  /** The mirrored shelf whose folder is `folder`, letter case aside. */
  shelfOfFolder(folder: string): string | undefined;
  /** Whether one of the shelf's file rows, live or trashed, names this content and size. */
  hasFileRow(shelfId: string, sha256: string, size: number): boolean;
  /** Brings the content's bytes into the device's stored files. */
  fetchBytes(shelfId: string, sha256: string, size: number): Promise<FetchOutcome>;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** A fetch of the shelf ended (its loop may pass again). */
  ended(shelfId: string): void;
  log(line: string, ...detail: unknown[]): void;
}

interface Ask {
  id: number;
  folder: string;
  sha256: string;
  size: number;
}

interface Download {
  shelfId: string;
  sha256: string;
  size: number;
  ids: number[];
  running: boolean;
}

const SHA256 = /^[0-9a-f]{64}$/;

/** The ask's fields, or undefined for any other shape. */
export function readFetchAsk(payload: unknown): Ask | undefined {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return undefined;
  const own = (key: string): unknown => (Object.prototype.hasOwnProperty.call(payload, key) ? (payload as Record<string, unknown>)[key] : undefined);
  const id = own("id");
  const folder = own("folder");
  const sha256 = own("sha256");
  const size = own("size");
  if (typeof id !== "number" || !Number.isSafeInteger(id) || id < 0) return undefined;
  if (typeof folder !== "string" || folder === "") return undefined;
  if (typeof sha256 !== "string" || !SHA256.test(sha256)) return undefined;
  if (typeof size !== "number" || !Number.isSafeInteger(size) || size < 0) return undefined;
  return { id, folder, sha256, size };
}

export class MirrorFetches {
  /** By content: one download each, in the order asked. */
  private readonly downloads = new Map<string, Download>();
  private running = 0;

  constructor(private readonly ports: FetchPorts) {}

  /** Takes one "mirror-fetch" ask. */
  ask(payload: unknown): void {
    const ask = readFetchAsk(payload);
    if (ask === undefined) {
      this.ports.log("[mirror] a fetch ask of an unknown shape was ignored");
      return;
    }
    const shelfId = this.ports.shelfOfFolder(ask.folder);
    if (shelfId === undefined || !this.ports.hasFileRow(shelfId, ask.sha256, ask.size)) {
      this.refuse([ask.id], false);
      return;
    }
    const key = ask.sha256 + ":" + ask.size;
    const known = this.downloads.get(key);
    if (known !== undefined) {
      known.ids.push(ask.id);
      return;
    }
    this.downloads.set(key, { shelfId, sha256: ask.sha256, size: ask.size, ids: [ask.id], running: false });
    this.pump();
  }

  /** Fetches being served for a shelf's folder. */
  transfers(shelfId: string): number {
    let n = 0;
    for (const d of this.downloads.values()) if (d.shelfId === shelfId) n += d.ids.length;
    return n;
  }

  private pump(): void {
    for (const [key, d] of this.downloads) {
      if (this.running >= FETCHES_AT_ONCE) return;
      if (d.running) continue;
      d.running = true;
      this.running++;
      void this.run(key, d);
    }
  }

  private async run(key: string, d: Download): Promise<void> {
    let outcome: FetchOutcome;
    try {
      outcome = await this.ports.fetchBytes(d.shelfId, d.sha256, d.size);
    } catch (error) {
      this.ports.log("[mirror] a fetch failed:", error instanceof Error ? error.message : String(error));
      outcome = "refused";
    }
    this.downloads.delete(key);
    this.running--;
    if (outcome === "fetched") {
      for (const id of d.ids) await this.ports.invoke("mirror_hydrate", { id }).catch((error: unknown) => this.ports.log("[mirror] a placeholder was not filled:", String(error)));
    } else this.refuse(d.ids, outcome === "unanswered");
    this.ports.ended(d.shelfId);
    this.pump();
  }

  private refuse(ids: readonly number[], offline: boolean): void {
    for (const id of ids) void this.ports.invoke("mirror_hydrate_refused", { id, offline }).catch((error: unknown) => this.ports.log("[mirror] a fetch's refusal was not told:", String(error)));
  }
}
