// The stored files as the page reaches them: bytes go up in slices and are committed whole,
// come back in reads of up to a page, and the listing, room, removal and touch go through the
// shell's commands. Keys are "b/<sha256>" or "t/<sha256>/<name>".

import { type Answer, type NativeBridge, type Road, errorText } from "./roads";
import { Method, PAGE_SIZE, payload, readU64 } from "./roadFrames";

export type StoredFile = { rel: string; size: number; modifiedAt: number };
export type StoreListing = { root: string; files: StoredFile[] };
export type DiskRoom = { free: number; total: number };

export type Outcome<T> = { type: "ok"; value: T } | { type: "error"; error: string };

// Slices small enough for the two big slots, so an upload can share the road with reads.
export const WRITE_SLICE = 4 * 1024 * 1024;

export class StoredFiles {
  constructor(
    private readonly road: Road,
    private readonly bridge: NativeBridge,
  ) {}

  // Writes `bytes` under `key`: a part file grows slice by slice and becomes the stored file
  // only when whole. A failed upload removes its part.
  async write(key: string, bytes: Uint8Array, slice = WRITE_SLICE): Promise<Outcome<null>> {
    let offset = 0;
    do {
      const piece = bytes.subarray(offset, Math.min(bytes.length, offset + slice));
      const written = await this.road.call(Method.filesWrite, payload.filesWrite(key, offset, piece));
      if (written.type === "error") return this.abandon(key, written.error);
      offset += piece.length;
      if (readU64(written.bytes) !== offset) return this.abandon(key, "the part did not grow by its slice");
    } while (offset < bytes.length);
    const committed = await this.road.call(Method.filesCommit, payload.filesCommit(key, bytes.length));
    if (committed.type === "error") return this.abandon(key, committed.error);
    return { type: "ok", value: null };
  }

  // A stored file's bytes from `offset` on, at most `length` of them (up to a page), with
  // the file's whole size.
  async readRange(
    key: string,
    offset: number,
    length: number,
  ): Promise<Outcome<{ size: number; bytes: Uint8Array }>> {
    const asked = Math.min(length, PAGE_SIZE);
    const answer: Answer = await this.road.call(Method.filesRead, payload.filesRead(key, offset, asked), {
      answerAtMost: 8 + asked,
    });
    if (answer.type === "error") return answer;
    return { type: "ok", value: { size: readU64(answer.bytes), bytes: answer.bytes.subarray(8) } };
  }

  // A whole stored file, read a page at a time. A road that can place bytes puts them straight
  // into one buffer of the file's size (into `reuse` when it is long enough), so they are
  // copied once on their way.
  async read(key: string, reuse?: Uint8Array): Promise<Outcome<Uint8Array>> {
    let whole: Uint8Array | undefined;
    let size = -1;
    let at = 0;
    const sizeOf = (head: Uint8Array): number => {
      const told = readU64(head);
      if (size < 0) {
        size = told;
        whole = reuse && reuse.length >= told ? reuse.subarray(0, told) : new Uint8Array(told);
      }
      return told;
    };
    do {
      const offset = at;
      const answer = await this.road.call(Method.filesRead, payload.filesRead(key, offset, PAGE_SIZE), {
        answerAtMost: 8 + PAGE_SIZE,
        into: { skip: 8, target: (head) => (sizeOf(head) === size ? whole?.subarray(offset) : undefined) },
      });
      if (answer.type === "error") return answer;
      if (sizeOf(answer.bytes) !== size || !whole) {
        return { type: "error", error: "the stored file changed while it was read" };
      }
      let got = answer.placed;
      if (got === undefined) {
        const bytes = answer.bytes.subarray(8, 8 + size - at);
        if (at === 0 && bytes.length === size && !reuse) return { type: "ok", value: bytes };
        whole.set(bytes, at);
        got = bytes.length;
      }
      if (got === 0 && at < size) return { type: "error", error: "the stored file changed while it was read" };
      at += got;
    } while (at < size);
    return { type: "ok", value: whole ?? new Uint8Array() };
  }

  open(): Promise<Outcome<StoreListing>> {
    return this.command<StoreListing>("files_open");
  }

  stored(): Promise<Outcome<StoredFile[]>> {
    return this.command<StoredFile[]>("files_stored");
  }

  room(): Promise<Outcome<DiskRoom>> {
    return this.command<DiskRoom>("files_room");
  }

  // Removes the keys; with `listedAt`, a file whose time changed since its listing stays.
  remove(rels: string[], listedAt?: (number | null)[]): Promise<Outcome<null>> {
    return this.command<null>("files_remove", listedAt ? { rels, listedAt } : { rels });
  }

  touch(rel: string): Promise<Outcome<null>> {
    return this.command<null>("files_touch", { rel });
  }

  private async abandon(key: string, error: string): Promise<Outcome<null>> {
    await this.road.call(Method.filesAbort, payload.filesAbort(key));
    return { type: "error", error };
  }

  private async command<T>(name: string, args?: unknown): Promise<Outcome<T>> {
    try {
      return { type: "ok", value: (await this.bridge.invoke(name, args)) as T };
    } catch (reason) {
      return { type: "error", error: errorText(reason) };
    }
  }
}
