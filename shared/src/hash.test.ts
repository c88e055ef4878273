import { createHash } from "node:crypto";
import fc from "fast-check";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CHUNK,
  REMEMBERED_MAX,
  REMEMBER_FROM,
  type Utf8Writer,
  chosenUtf8Writer,
  digestUtf8,
  hashText,
  knownHashText,
  rememberedSha256,
  sha256HexUtf8,
  wireHash,
  writerProbes,
} from "./hash";

const encoder = new TextEncoder();
const reference = (s: string): string => createHash("sha256").update(encoder.encode(s)).digest("hex");
const writers: Utf8Writer[] = ["own", "platform"];

describe("SHA-256 of texts", () => {
  // Byte lengths around the padding's edges and the buffer's end; 4-byte characters that end
  // exactly at, or cross, the 65,536-byte boundary.
  const cases: [string, string][] = [
    ["empty", ""],
    ["abc", "abc"],
    ["55 bytes", "q".repeat(55)],
    ["56 bytes", "q".repeat(56)],
    ["63 bytes", "q".repeat(63)],
    ["64 bytes", "q".repeat(64)],
    ["one whole buffer", "q".repeat(CHUNK)],
    ["a pair ending at the buffer's end", "q".repeat(CHUNK - 4) + "😀"],
    ["a pair crossing the buffer's end", "q".repeat(CHUNK - 2) + "😀"],
    ["a 3-byte character crossing the buffer's end", "q".repeat(CHUNK - 1) + "漢z"],
    ["a lone surrogate at the buffer's end", "q".repeat(CHUNK - 3) + "\ud800"],
    ["more than two buffers of 2-byte characters", "é".repeat(CHUNK + 7)],
  ];

  it.each(writers.flatMap((w) => cases.map(([name, text]) => [w, name, text] as const)))("%s writer: %s", (writer, _, text) => {
    expect(digestUtf8(text, writer)).toBe(reference(text));
  });

  it("knows the standard digests of no bytes and of abc", () => {
    expect(sha256HexUtf8("")).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    expect(sha256HexUtf8("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  });

  it("hashes a lone surrogate as U+FFFD", () => {
    expect(sha256HexUtf8("a\ud800b\udc00")).toBe(sha256HexUtf8("a\ufffdb\ufffd"));
  });

  it("trusts the platform encoder here, after the probes agree", () => {
    expect(chosenUtf8Writer()).toBe("platform");
    for (const probe of writerProbes()) expect(digestUtf8(probe, "platform")).toBe(reference(probe));
  });

  it("equals node:crypto over random texts through both writers, across the buffer's end", () => {
    const unit = fc.constantFrom("a", "é", "漢", "😀", "\ud800", "\udc00", "\n");
    // A filler puts the random tail at every byte offset around the buffer's end.
    const text = fc.tuple(fc.integer({ min: CHUNK - 12, max: CHUNK + 4 }), fc.constantFrom("q", "é", "漢"), fc.string({ unit, maxLength: 20 }));
    fc.assert(
      fc.property(fc.oneof(text.map(([bytes, fill, tail]) => fill.repeat(Math.floor(bytes / encoder.encode(fill).length)) + tail), fc.string({ unit: "binary", maxLength: 300 })), (s) => {
        const want = reference(s);
        expect(digestUtf8(s, "own")).toBe(want);
        expect(digestUtf8(s, "platform")).toBe(want);
      }),
      { numRuns: 200 },
    );
  });
});

describe("choosing the UTF-8 writer", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  // An encoder that writes lone surrogates as "?" (as some platforms' encoders once did).
  class LossyEncoder extends TextEncoder {
    override encodeInto(source: string, into: Uint8Array): TextEncoderEncodeIntoResult {
      return super.encodeInto(source.replace(/[\ud800-\udfff]/gu, "?"), into);
    }
  }

  it.each([
    { name: "an encoder that cannot write into a buffer", platform: class { encode = (s: string) => encoder.encode(s); } },
    { name: "an encoder that disagrees on a probe", platform: LossyEncoder },
    { name: "no encoder at all", platform: undefined },
  ])("keeps our own writer with $name", async ({ platform }) => {
    vi.resetModules();
    vi.stubGlobal("TextEncoder", platform);
    const fresh = await import("./hash");
    expect(fresh.chosenUtf8Writer()).toBe("own");
    expect(fresh.sha256HexUtf8("lone \ud800")).toBe(reference("lone \ud800"));
  });
});

describe("wire hashes", () => {
  it("are the URL-safe base-64 of the digest's first 132 bits", () => {
    fc.assert(
      fc.property(fc.string({ unit: "binary", maxLength: 40 }), (s) => {
        const digest = sha256HexUtf8(s);
        const got = hashText(s);
        expect(got).toMatch(/^[A-Za-z0-9_-]{22}$/);
        expect(got).toBe(Buffer.from(digest.slice(0, 34), "hex").toString("base64url").slice(0, 22));
        expect(wireHash(digest)).toBe(got);
      }),
    );
  });

  it("give the empty text the hash of its digest, the first time and after", () => {
    const empty = Buffer.from("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855".slice(0, 34), "hex").toString("base64url").slice(0, 22);
    expect([hashText(""), hashText("")]).toEqual([empty, empty]);
    expect(hashText(" ")).not.toBe(empty);
  });
});

describe("remembered digests", () => {
  const long = (tag: number): string => `${tag} `.padEnd(REMEMBER_FROM, "x");

  it("remembers long texts only, most recent first, and forgets the oldest", () => {
    expect(rememberedSha256("short")).toBeUndefined();
    sha256HexUtf8("short");
    expect(rememberedSha256("short")).toBeUndefined();

    const first = long(0);
    const digest = sha256HexUtf8(first);
    // A copy with the same value finds it, not only the same string object.
    expect(rememberedSha256((" " + first).slice(1))).toBe(digest);
    expect(knownHashText(first)).toBe(wireHash(digest));

    for (let i = 1; i < REMEMBERED_MAX; i++) sha256HexUtf8(long(i));
    sha256HexUtf8(first); // used again: back to the front
    sha256HexUtf8(long(100));
    expect(rememberedSha256(first)).toBe(digest);
    expect(rememberedSha256(long(1))).toBeUndefined();
    expect(knownHashText(long(1))).toBeUndefined();
  });
});
