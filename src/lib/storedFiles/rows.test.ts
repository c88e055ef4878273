// The stored files' rows over IndexedDB (fake-indexeddb): what a shelf still owes the service.

import { IDBFactory } from "fake-indexeddb";
import { describe, expect, test } from "vitest";
import { FileRows, type UploadRow, type UploadState } from "./rows";

const row = (id: string, shelfId: string, state: UploadState): UploadRow => ({
  id,
  shelfId,
  sha256: "a".repeat(64),
  size: 1,
  ext: "png",
  mime: "image/png",
  name: id + ".png",
  folderId: null,
  state,
  progress: 0,
  attempts: 0,
  nextTryAt: 0,
  previewState: "none",
  at: 0,
});

describe("the stored files' rows", () => {
  test("a shelf owes the uploads queued, under way or failed; landed and withdrawn ones, and other shelves', are not counted", async () => {
    const rows = new FileRows(new IDBFactory());
    expect(await rows.owedUploads("S1")).toBe(0);
    const states: UploadState[] = ["queued", "uploading", "failed", "landed", "withdrawing", "withdrawn"];
    await rows.write({ uploads: { put: [...states.map((s, i) => row("F" + i, "S1", s)), row("G", "S2", "queued"), row("constructor", "__proto__", "queued")] } });
    expect(await rows.owedUploads("S1")).toBe(3);
    expect(await rows.owedUploads("S2")).toBe(1);
    expect(await rows.owedUploads("__proto__")).toBe(1);
    rows.close();
  });
});
