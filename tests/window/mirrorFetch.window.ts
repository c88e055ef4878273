// A placeholder's bytes fetched from the file service, in the real window: Ann signs in against
// the service double, whose shelf holds a picture another device added (its bytes only on the
// service), and turns the shelf's mirror on. The picture is a placeholder in the shelf's folder;
// reading it as any program would brings its bytes through the page (the shell's "mirror-fetch",
// the files session, the bytes checked against their SHA-256 and size, the stored files), and the
// read gets exactly those bytes; a second read is served from the device without asking the
// service again. Every mount is detached when the test ends, also on failure.

import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { newId } from "../../shared/src/ids";
import { notesApp } from "../../shared/src/notesApp/app";
import type { Driver } from "./driver";
import { detachMounts, WindowRig } from "./session";
import { KEY, tabTo, typeText } from "./workspaceSteps";

const probe = process.env.TG_WINDOW_PROBE;
const shots = process.env.TG_WINDOW_SHOTS ?? resolve("build/window-shots");
const ANN = { email: "ann@example.test", password: "ann-password", displayName: "Ann", uid: "ann" };
const SHELF = { id: "4NTSSHE1F0000", name: "Pictures", members: { ann: "owner" } };
const SPACE = "\uE00D";

const exists = (driver: Driver, css: string) => driver.execute<boolean>("return !!document.querySelector(arguments[0])", css);

/** Adds a file to the shelf from another device, its bytes landed on the service only. */
async function addFileElsewhere(bytes: Buffer, title: string, rig: WindowRig): Promise<string> {
  const sha256 = createHash("sha256").update(bytes).digest("hex");
  const double = rig.double!;
  double.ctl.putFileBytes({ shelf: SHELF.id, sha256, base64: bytes.toString("base64") });
  double.ctl.landBlob({ shelf: SHELF.id, sha256 });
  const mutation = { id: newId(), name: "file.create", args: { id: newId(), title, folderId: null, sha256, size: bytes.length, ext: "png" } };
  const res = await fetch(double.api + "/api/shelf/commit", {
    method: "POST",
    headers: { authorization: "Bearer T-writer", "x-shelf-id": SHELF.id, "content-type": "application/json" },
    body: JSON.stringify({ device: "elsewhere", n: 1, mutations: [mutation] }),
  });
  expect(res.status).toBe(200);
  return sha256;
}

describe.skipIf(!probe)("a placeholder's bytes fetched from the file service in the real window", () => {
  const rig = new WindowRig(probe ?? "", shots);
  const root = join(rig.home, "TesselGrove");
  const picture = Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), Buffer.alloc(200_000, 0x5a)]);
  let driver: Driver;
  let sha256 = "";

  beforeAll(async () => {
    await rig.start({ app: notesApp });
    const double = rig.double!;
    double.ctl.addAccount(ANN);
    double.ctl.addShelf(SHELF);
    double.ctl.addSession({ token: "T-writer", uid: ANN.uid });
    sha256 = await addFileElsewhere(picture, "Harbour.png", rig);
    driver = await rig.open();
  });

  afterAll(async () => {
    try {
      await driver?.end();
    } finally {
      await rig.stop();
      expect(detachMounts(rig.home)).toEqual([]);
    }
  });

  it("signs in and turns the shelf's mirror on: the picture is in the folder, its bytes not yet here", async () => {
    await driver.navigate("tg-app://localhost/login");
    await expect.poll(() => exists(driver, "input[name=email]"), { timeout: 20_000 }).toBe(true);
    await tabTo(driver, "Email");
    await typeText(driver, ANN.email);
    await driver.keys(KEY.TAB, ...ANN.password, KEY.ENTER);
    await expect.poll(async () => new URL(await driver.url()).pathname, { timeout: 30_000 }).toBe(`/s/${SHELF.id}/folder/all-notes`);
    await driver.execute("history.pushState({}, '', '/markdown-mirror'); dispatchEvent(new PopStateEvent('popstate')); return null");
    await expect.poll(() => exists(driver, `.settings-mirror-row[data-shelf-id='${SHELF.id}'] input[role=switch]`), { timeout: 30_000 }).toBe(true);
    await driver.execute("document.querySelector(`[data-shelf-id='${arguments[0]}'] input[role=switch]`).focus(); return null", SHELF.id);
    await driver.keys(SPACE);
    await expect.poll(() => readdir(join(root, SHELF.name)).catch(() => [] as string[]), { timeout: 60_000 }).toContain("Harbour.png");
    await expect
      .poll(() => driver.execute<string>("return document.querySelector(`[data-shelf-id='${arguments[0]}'] [data-status]`)?.dataset.status ?? ''", SHELF.id), { timeout: 60_000 })
      .toBe("up-to-date");
    expect(rig.double!.ctl.fileReads()).toEqual([]);
  });

  it("a program's read gets the service's bytes through the page, once; the next read is served from the device", async () => {
    const path = join(root, SHELF.name, "Harbour.png");
    const mounted = (await readFile("/proc/self/mountinfo", "utf8")).includes(" - fuse.tesselgrove ");
    expect(mounted).toBe(existsSync("/dev/fuse"));
    const first = await readFile(path);
    expect(first.equals(picture)).toBe(true);
    expect(rig.double!.ctl.fileReads()).toEqual([`${SHELF.id}/${sha256}`]);
    const again = await readFile(path);
    expect(again.equals(picture)).toBe(true);
    expect(rig.double!.ctl.fileReads()).toHaveLength(1);
  });
});
