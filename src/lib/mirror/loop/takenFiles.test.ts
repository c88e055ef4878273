// Bytes a program put into the mirror folder, taken into the stored files: the pass writes their
// rows (the blob row; on a synced shelf the upload row that queues them for the service) under
// the shelf's file-resources lock before the file's change, and takes them back when the shelf
// refuses the change. A real folder, a real device engine, the rows in IndexedDB (fake-indexeddb).

import { createHash } from "node:crypto";
import * as fs from "node:fs";
import { afterEach, describe, expect, test } from "vitest";
import { bytesKeyOf } from "../../storedFiles";
import { MirrorRig } from "./mirrorRig.test-support";

const sha = (bytes: Uint8Array): string => createHash("sha256").update(bytes).digest("hex");

let rig: MirrorRig | undefined;
afterEach(() => {
  rig?.close();
  rig = undefined;
});

async function open(synced: boolean): Promise<MirrorRig> {
  rig = await MirrorRig.open({ synced });
  return rig;
}

function fileNamed(r: MirrorRig, title: string): Record<string, unknown> {
  const f = r.live("file").find((x) => x.title === title);
  expect(f).toBeDefined();
  return f as Record<string, unknown>;
}

describe("a file taken in from the folder gets its stored files' rows", () => {
  test("on a shelf kept only on this device: a blob row kept and landed at once, no upload row", async () => {
    const r = await open(false);
    const bytes = new Uint8Array([1, 2, 3, 4]);
    r.write("photo.jpg", bytes);
    expect((await r.settle()).status).toBe("idle");
    const f = fileNamed(r, "photo.jpg");
    const blob = await r.fileRows.getBlobRow(bytesKeyOf(r.shelfId, sha(bytes)));
    expect(blob).toMatchObject({ shelfId: r.shelfId, sha256: sha(bytes), size: 4, held: false, keep: true, preview: false });
    expect(typeof blob?.landedAt).toBe("number");
    expect(await r.fileRows.getUploadRow(String(f.id))).toBeUndefined();
  });

  test("on a synced shelf: the upload row queues the bytes and the blob row holds them; new bytes over the file queue those", async () => {
    const r = await open(true);
    const first = new TextEncoder().encode("%PDF first\n");
    r.write("Reports/q1.pdf", first);
    expect((await r.settle()).status).toBe("idle");
    const reports = r.live("folder").find((x) => x.name === "Reports");
    const f = fileNamed(r, "q1.pdf");
    expect(f.folderId).toBe(reports?.id);
    expect(await r.fileRows.getUploadRow(String(f.id))).toMatchObject({
      id: f.id,
      shelfId: r.shelfId,
      sha256: sha(first),
      size: first.length,
      ext: "pdf",
      mime: "application/pdf",
      name: "q1.pdf",
      folderId: reports?.id,
      state: "queued",
      progress: 0,
      attempts: 0,
      nextTryAt: 0,
      previewState: "pending",
    });
    expect(await r.fileRows.getBlobRow(bytesKeyOf(r.shelfId, sha(first)))).toMatchObject({ held: true, keep: false, size: first.length });

    const second = new TextEncoder().encode("%PDF second, longer\n");
    r.write("Reports/q1.pdf", second);
    expect((await r.settle()).status).toBe("idle");
    expect(r.live("file").map((x) => [x.id, x.sha256])).toEqual([[f.id, sha(second)]]);
    expect(await r.fileRows.getUploadRow(String(f.id))).toMatchObject({ sha256: sha(second), size: second.length, name: "q1.pdf", state: "queued" });
    expect(await r.fileRows.getBlobRow(bytesKeyOf(r.shelfId, sha(second)))).toMatchObject({ held: true });
    // The first bytes' row stays: the sweep decides what no record names any more.
    expect(await r.fileRows.getBlobRow(bytesKeyOf(r.shelfId, sha(first)))).toBeDefined();
  });

  test("a change the shelf refuses takes its rows back, and an upload row the file had before is put back", async () => {
    const r = await open(true);
    const first = new Uint8Array([7, 7, 7]);
    r.write("data.bin", first);
    expect((await r.settle()).status).toBe("idle");
    const f = fileNamed(r, "data.bin");
    const before = await r.fileRows.getUploadRow(String(f.id));
    expect(before?.sha256).toBe(sha(first));

    const commit = r.app.commit.bind(r.app);
    const refusing: typeof r.app.commit = async (mutations, options) =>
      mutations.some((m) => m.name === "file.create" || m.name === "file.setBytes") ? { applied: [], refused: mutations.map((_, index) => ({ index, reason: "no_grant" })) } : commit(mutations, options);
    Object.assign(r.app, { commit: refusing });

    const fresh = new Uint8Array([1, 9, 9, 1]);
    r.write("other.bin", fresh);
    const changed = new Uint8Array([8, 8]);
    r.write("data.bin", changed);
    await r.pass();
    expect(await r.fileRows.getBlobRow(bytesKeyOf(r.shelfId, sha(fresh)))).toBeUndefined();
    expect(await r.fileRows.getBlobRow(bytesKeyOf(r.shelfId, sha(changed)))).toBeUndefined();
    expect(await r.fileRows.getUploadRow(String(f.id))).toEqual(before);
    expect(r.live("file").map((x) => x.title)).toEqual(["data.bin"]);
    // Nothing the person wrote is lost: the refused bytes are still in the folder.
    expect(fs.readFileSync(r.p("other.bin"))).toEqual(Buffer.from(fresh));
  });

  test("the rows are written only while the shelf's file-resources lock is held", async () => {
    const r = await open(true);
    const order: string[] = [];
    const take = r.shell.take.bind(r.shell);
    r.shell.take = (folder, file, sha256) => {
      order.push("take");
      return take(folder, file, sha256);
    };
    const lock = r.fileRows.withShelfLock.bind(r.fileRows);
    let asked: () => void = () => undefined;
    const passWaits = new Promise<void>((resolve) => (asked = resolve));
    r.fileRows.withShelfLock = (shelfId, task) => {
      if (order.includes("holding")) asked();
      return lock(shelfId, task);
    };
    // Another tab (an upload, a sweep) holds the lock until the pass asks for it.
    const held = r.fileRows.withShelfLock(r.shelfId, async () => {
      order.push("holding");
      await passWaits;
      order.push("released");
    });
    r.write("a.bin", new Uint8Array([5]));
    const result = await r.pass();
    await held;
    expect(result.status).toBe("acted");
    expect(order).toEqual(["holding", "released", "take"]);
  });
});
