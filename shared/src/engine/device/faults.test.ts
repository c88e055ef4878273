import { describe, expect, it } from "vitest";
import { DeviceFullError, isQuotaError } from "../disk/contract";
import { ackedNote, ackRows, engineOn, MemoryDevice, Oracle, pictureOf } from "./engine.test-support";

describe("isQuotaError", () => {
  it.each<[string, unknown, boolean]>([
    ["a DeviceFullError", new DeviceFullError(), true],
    ["the browser's quota error", Object.assign(new Error("x"), { name: "QuotaExceededError" }), true],
    ["an old browser's quota code", { code: 1014 }, true],
    ["SQLite's message from the helper", new Error("helper sql: disk I/O error (No space left on device, os error 28)"), true],
    ["the same in German", new Error("helper sql: disk I/O error (Kein Speicherplatz auf dem Gerät, os error 28)"), true],
    ["a quota number in another language", "E/A-Fehler (Kontingent überschritten, os error 122)", true],
    ["the number not in parentheses", "write failed: os error 28 while syncing", true],
    ["the other platform's numbers in parentheses", "(os error 112)", true],
    ["a longer number", "failed (os error 280)", false],
    ["a shorter number", "failed (os error 2)", false],
    ["a code of ENOSPC", { code: "ENOSPC", message: "write" }, true],
    ["a code of EDQUOT", { code: "EDQUOT" }, true],
    ["another code", { code: "EACCES", errno: -13 }, false],
    ["an errno of -28", { errno: -28 }, true],
    ["an errno of 122", { errno: 122 }, true],
    ["an errno of 2", { errno: 2 }, false],
    ["the words as a plain string", "No space left on device", true],
    ["an unrelated error", new Error("disk_stale"), false],
    ["nothing", undefined, false],
  ])("%s", (_, error, want) => {
    expect(isQuotaError(error)).toBe(want);
  });
});

async function shelf() {
  const device = new MemoryDevice();
  const t = await engineOn(device);
  ackRows(t.disk, [ackedNote("a", "one"), ackedNote("b", "two")]);
  await t.engine.setFacts(t.engine.facts);
  return { device, ...t };
}

async function sameAsDisk(t: Awaited<ReturnType<typeof shelf>>): Promise<void> {
  const oracle = await Oracle.of(t.device);
  expect(await pictureOf(t.engine, ["note", "folder"])).toEqual(await oracle.picture(["note", "folder"]));
  expect(t.engine.pending()).toEqual(oracle.pend);
}

describe("faults of the disk", () => {
  it.each([
    ["before its commit point", false, 0],
    ["after its commit point", true, 1],
  ])("a write failing %s: the step throws, the view is the disk's, and after catching up the change shows once", async (_, after, landed) => {
    const t = await shelf();
    await t.engine.mutate("set", { id: "a", values: { n: 1 } });
    t.device.failNextWrite(new Error("the disk went away"), after);
    await expect(t.engine.saveText("note", "b", "body", "two more")).rejects.toThrow("the disk went away");
    expect(await t.engine.text("note", "b", "body")).toBe("two");
    await t.disk.refresh();
    await t.engine.setFacts(t.engine.facts);
    await sameAsDisk(t);
    expect(t.engine.pending().filter((p) => p.text?.mine === "two more")).toHaveLength(landed);
    expect(await t.engine.text("note", "b", "body")).toBe(landed === 1 ? "two more" : "two");
  });

  it("a full device: DeviceFullError with the view put back, onRoom false, then true once a write lands", async () => {
    const t = await shelf();
    const room: boolean[] = [];
    t.disk.onRoom = (r) => room.push(r);
    t.device.failNextWrite(Object.assign(new Error("write"), { code: "ENOSPC" }));
    const thrown = await t.engine.mutate("set", { id: "a", values: { n: 1 } }).catch((e: unknown) => e);
    expect(thrown).toBeInstanceOf(DeviceFullError);
    expect((await t.engine.row("note", "a"))?.values.n).toBeUndefined();
    expect(room).toEqual([false]);
    await sameAsDisk(t);
    expect((await t.engine.mutate("set", { id: "a", values: { n: 2 } })).status).toBe("applied");
    expect(room).toEqual([false, true]);
    expect((await t.engine.row("note", "a"))?.values.n).toBe(2);
  });

  it("another tab's write first: DiskStale, and the step lands once retried after catching up", async () => {
    const t = await shelf();
    const other = await engineOn(t.device);
    await other.engine.mutate("set", { id: "b", values: { from: "other" } });
    await expect(t.engine.mutate("set", { id: "a", values: { n: 1 } })).rejects.toThrow("disk_stale");
    const told: string[][] = [];
    t.engine.onChange = (keys) => told.push([...keys]);
    expect((await t.engine.mutate("set", { id: "a", values: { n: 1 } })).status).toBe("applied");
    expect(told.flat().sort()).toEqual(["note\0a", "note\0b"]);
    await sameAsDisk(t);
  });
});
