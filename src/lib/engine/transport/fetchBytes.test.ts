// fetchBytesToDevice against the service double's file service on loopback, storing into a real
// folder: bytes checked against the content asked before anything is stored, the service's
// refusals told by their words, room kept on the disk, one new files session after a 403.

import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, renameSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { testApp } from "../../../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type ServiceDouble } from "../../../../tests/service/serviceDouble";
import { BytesFetcher, readFilesSession, type FetchBytesPorts } from "./fetchBytes";
import type { DiskRoom, Outcome } from "./files";

const SHELF = "4000000000001";
const sha = (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");
const picture = Buffer.from("a picture's bytes, as the service keeps them\n");

let double: ServiceDouble;
let folder: string;
let clock = 1_000_000;
let room: DiskRoom = { free: 1e12, total: 2e12 };
const logged: string[] = [];

beforeAll(async () => {
  double = await startServiceDouble({ port: 0, app: testApp, sessions: { T1: "u1", T2: "u2" } });
  double.ctl.addShelf({ id: SHELF, members: { u1: "owner" } });
});

afterAll(async () => {
  await double.close();
});

beforeEach(() => {
  folder = mkdtempSync(join(tmpdir(), "tg-fetch-bytes-"));
  room = { free: 1e12, total: 2e12 };
  logged.length = 0;
  return () => rmSync(folder, { recursive: true, force: true });
});

/** The page's ports over the double, the person signed in as `token`, stored files in `folder`. */
function ports(token = "T1", filesBase?: string): FetchBytesPorts {
  const asked = async (path: string, shelfId: string) => {
    const res = await fetch(double.api + path, { headers: { authorization: "Bearer " + token, "x-shelf-id": shelfId } });
    if (!res.ok) throw new Error(`${path}: ${res.status}`);
    return (await res.json()) as unknown;
  };
  return {
    filesBase: () => filesBase ?? double.files,
    session: async (shelfId) => {
      const session = readFilesSession(await asked("/api/files/session", shelfId));
      if (session === undefined) throw new Error("not a files session");
      return session;
    },
    landed: async (shelfId, sha256) => ((await asked(`/api/files/landed?sha256=${sha256}`, shelfId)) as { landed: boolean }).landed,
    fetch: (url, init) => fetch(url, init),
    stored: async (key) => existsSync(join(folder, key.replace("/", "-"))),
    room: async (): Promise<Outcome<DiskRoom>> => ({ type: "ok", value: room }),
    write: async (key, bytes) => {
      // As the stored files do: a part file, renamed into place when whole.
      const path = join(folder, key.replace("/", "-"));
      writeFileSync(path + ".part", bytes);
      renameSync(path + ".part", path);
      return { type: "ok", value: null };
    },
    sha256: async (bytes) => sha(bytes),
    now: () => clock,
    log: (line, ...detail) => void logged.push([line, ...detail].join(" ")),
  };
}

const storedBytes = (sha256: string): Buffer | null => (existsSync(join(folder, "b-" + sha256)) ? readFileSync(join(folder, "b-" + sha256)) : null);

describe("fetchBytesToDevice", () => {
  it("stores the bytes asked once they match, tells its listeners, and serves them from the device after", async () => {
    const content = sha(picture);
    double.ctl.putFileBytes({ shelf: SHELF, sha256: content, base64: picture.toString("base64") });
    const fetcher = new BytesFetcher(ports());
    const arrived: string[] = [];
    fetcher.onBytesArrived((shelfId, sha256) => arrived.push(`${shelfId}/${sha256}`));
    const reads = double.ctl.fileReads().length;
    expect(await fetcher.fetchBytesToDevice(SHELF, content, picture.length)).toBe("fetched");
    expect(storedBytes(content)).toEqual(picture);
    expect(arrived).toEqual([`${SHELF}/${content}`]);
    // Already stored: no second read of the service.
    expect(await fetcher.fetchBytesToDevice(SHELF, content, picture.length)).toBe("fetched");
    expect(double.ctl.fileReads().length).toBe(reads + 1);
    expect(arrived).toHaveLength(1);
  });

  it("answers the service's refusals by their words and stores nothing", async () => {
    const withheld = Buffer.from("withheld bytes");
    double.ctl.putFileBytes({ shelf: SHELF, sha256: sha(withheld), base64: withheld.toString("base64") });
    double.ctl.withholdFile({ shelf: SHELF, sha256: sha(withheld), on: true });
    // Bytes the service keeps under a content they are not: a fault of the service or the way.
    const wrong = sha(Buffer.from("what the name promises"));
    double.ctl.putFileBytes({ shelf: SHELF, sha256: wrong, base64: Buffer.from("something else").toString("base64") });
    const fetcher = new BytesFetcher(ports());
    const cases: [string, string, number, string][] = [
      ["withheld (451)", sha(withheld), withheld.length, "withheld"],
      ["never uploaded", sha(Buffer.from("never sent")), 10, "not_uploaded"],
      ["other bytes than the content", wrong, "something else".length, "unanswered"],
      ["more bytes than the size asked", wrong, 3, "unanswered"],
      ["a content that is not a SHA-256", "constructor", 3, "unanswered"],
      ["a shelf id that is not one", wrong, 3, "unanswered"],
    ];
    for (const [what, content, size, word] of cases) {
      const shelf = what === "a shelf id that is not one" ? "__proto__" : SHELF;
      expect([what, await fetcher.fetchBytesToDevice(shelf, content, size)]).toEqual([what, word]);
      if (/^[0-9a-f]{64}$/.test(content)) expect([what, storedBytes(content)]).toEqual([what, null]);
    }
    expect(logged.some((l) => l.includes("other bytes than the content asked"))).toBe(true);
    // Not a member of the shelf: no files session.
    expect(await new BytesFetcher(ports("T2")).fetchBytesToDevice(SHELF, sha(picture), picture.length)).toBe("unanswered");
    // No service at all.
    expect(await new BytesFetcher(ports("T1", "http://127.0.0.1:9")).fetchBytesToDevice(SHELF, wrong, 3)).toBe("unanswered");
  });

  it("keeps 5 % of the disk (at most 2 GiB) free, counting fetches under way", async () => {
    const big = Buffer.alloc(64 * 1024, 7);
    double.ctl.putFileBytes({ shelf: SHELF, sha256: sha(big), base64: big.toString("base64") });
    const fetcher = new BytesFetcher(ports());
    room = { free: 50_000 + big.length, total: 1_000_000 };
    expect(await fetcher.fetchBytesToDevice(SHELF, sha(big), big.length)).toBe("fetched");
    rmSync(join(folder, "b-" + sha(big)));
    room = { free: 50_000 + big.length - 1, total: 1_000_000 };
    expect(await fetcher.fetchBytesToDevice(SHELF, sha(big), big.length)).toBe("no_room");
    expect(storedBytes(sha(big))).toBeNull();
  });

  it("asks a new files session once when the service no longer takes the token", async () => {
    const content = sha(picture);
    double.ctl.putFileBytes({ shelf: SHELF, sha256: content, base64: picture.toString("base64") });
    const fetcher = new BytesFetcher(ports());
    const first = await fetcher.session(SHELF);
    // The service's clock passes the token's end; the page's is a minute and more on.
    double.ctl.setClock({ now: first.expiresAt + 1 });
    clock += 61_000;
    try {
      expect(await fetcher.fetchBytesToDevice(SHELF, content, picture.length)).toBe("fetched");
      expect((await fetcher.session(SHELF)).token).not.toBe(first.token);
    } finally {
      double.ctl.setClock({ now: null });
    }
  });
});
