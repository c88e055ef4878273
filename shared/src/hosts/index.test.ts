import { describe, expect, it } from "vitest";
import { HOST_KEYS, apiOrigin, hosts, socketOrigin, uploadOrigins } from "./index";

describe("host table", () => {
  it("holds a non-empty host text for every key, in the file's order", () => {
    expect(Object.keys(hosts)).toEqual(HOST_KEYS);
    for (const key of HOST_KEYS) expect(hosts[key]).toMatch(/^[.a-z0-9-]+$/);
  });

  it("gives the API and socket origins the native record compares against", () => {
    expect(apiOrigin()).toBe("https://api.tesselgrove.example");
    expect(socketOrigin({ ...hosts, ws: "WS.Example" })).toBe("wss://ws.example");
  });

  it("lists two https upload origins", () => {
    expect(uploadOrigins).toHaveLength(2);
    for (const origin of uploadOrigins) expect(new URL(origin).protocol).toBe("https:");
  });
});
