// The double's three ports in a row, as a developer build's loopback network record reaches them:
// the API on P, the files origin on P + 1 and signed uploads on P + 2.
import { createServer, type Server } from "node:net";
import { afterEach, describe, expect, test } from "vitest";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type ServiceDouble } from "./serviceDouble";

const SHELF = "0ABCDEFGHJKMN";
const opened: ServiceDouble[] = [];
const blockers: Server[] = [];

afterEach(async () => {
  await Promise.all(opened.splice(0).map((d) => d.close()));
  for (const b of blockers.splice(0)) b.close();
});

const portOf = (origin: string) => Number(new URL(origin).port);

describe("service double with --next-ports", () => {
  test("serves the files origin and signed uploads on the next two ports", async () => {
    const double = await startServiceDouble({ port: 0, nextPorts: true, app: testApp, sessions: { T1: "u1" }, shelves: [{ id: SHELF, members: { u1: "owner" } }] });
    opened.push(double);
    const api = portOf(double.api);
    expect([portOf(double.files), portOf(double.uploads)]).toEqual([api + 1, api + 2]);
    const asked = await fetch(double.api + "/api/shelf/commit/upload", {
      method: "POST",
      headers: { authorization: "Bearer T1", "x-shelf-id": SHELF, "content-type": "application/json" },
      body: JSON.stringify({ ups: [{ digest: "d", bytes: 4, sent: "s" }] }),
    });
    const body = (await asked.json()) as { signed: { url: string }[] };
    expect(asked.status).toBe(200);
    expect(new URL(body.signed[0]!.url).origin).toBe(double.uploads);
    // Every port answers with the same routes.
    expect((await fetch(double.files + "/api/shelf/entries?after=0")).status).toBe(401);
  });

  test("a given port whose next one is taken is refused, not moved", async () => {
    const blocker = createServer();
    blockers.push(blocker);
    await new Promise<void>((resolve) => blocker.listen(0, "127.0.0.1", () => resolve()));
    const taken = (blocker.address() as { port: number }).port;
    await expect(startServiceDouble({ port: taken - 1, nextPorts: true, app: testApp })).rejects.toThrow();
  });
});
