import { createHash, randomBytes } from "node:crypto";
import { deflateRawSync, inflateRawSync } from "node:zlib";
import { inflateSync } from "fflate";
import fc from "fast-check";
import { describe, expect, test, vi } from "vitest";
import { isWireAnswer, WIRE_DICTIONARY, wireDictionary } from "../../../shared/src/engine/wire";
import { deflateRaw } from "./deflate";
import { packUpload, wireText } from "./wire";

const dictionary = Buffer.from(wireDictionary());
const zip = (text: string): Uint8Array => new Uint8Array(deflateRawSync(Buffer.from(text, "utf8"), { dictionary }));

describe("wire dictionary", () => {
  test("is 2,099 ASCII characters with no blank, frozen by its digest", () => {
    expect(WIRE_DICTIONARY.length).toBe(2099);
    expect(/^[\x21-\x7e]*$/.test(WIRE_DICTIONARY)).toBe(true);
    expect(wireDictionary().length).toBe(2099);
    expect(createHash("sha256").update(WIRE_DICTIONARY, "latin1").digest("hex")).toBe("2f21f04292243d6d300b85384c2c8f2a1931db94f013f40cc13ab483fbfc0142");
  });

  test.each([
    ["application/x-tg-wire", true],
    ["Application/X-TG-Wire; charset=utf-8", true],
    ["  application/x-tg-wire  ;q", true],
    ["application/json", false],
    ["application/x-tg-wire2", false],
    [null, false],
  ])("isWireAnswer(%s) = %s", (type, wire) => {
    expect(isWireAnswer(type)).toBe(wire);
  });
});

describe("wireText", () => {
  test("decodes without a streaming decoder, characters cut between inflated chunks included", () => {
    // The helper host's TextDecoder refuses { stream: true }.
    const Native = TextDecoder;
    vi.stubGlobal(
      "TextDecoder",
      class extends Native {
        override decode(input?: AllowSharedBufferSource, options?: TextDecodeOptions): string {
          if (options?.stream) throw new TypeError("TextDecoder: stream is not supported by this host");
          return super.decode(input, options);
        }
      },
    );
    try {
      const text = "é".repeat(200_000) + "ok";
      expect(wireText(zip(text))).toBe(text);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("reads back answers compressed by a standard deflater with the dictionary", () => {
    fc.assert(
      fc.property(fc.jsonValue(), (value) => {
        const text = JSON.stringify({ n: 1, entries: [value], w: 1, "__proto__": "own" });
        expect(wireText(zip(text))).toBe(text);
      }),
      { numRuns: 200 },
    );
    const answer = JSON.stringify({ n: 3, entries: [{ seq: 9, at: 1, mutation: { id: "m", name: "$text" }, touched: [] }], w: 1 });
    expect(JSON.parse(wireText(zip(answer)))).toEqual(JSON.parse(answer));
  }, 60_000);

  test("a garbled answer fails with the inflater's error", () => {
    const bytes = zip(JSON.stringify({ entries: Array.from({ length: 50 }, (_, i) => ({ seq: i })) }));
    const garbled = bytes.slice();
    garbled[0] = 0xff;
    garbled[1] = 0xff;
    expect(() => wireText(garbled)).toThrow();
    expect(() => wireText(bytes.subarray(0, bytes.length >> 1))).toThrow();
    expect(() => wireText(new Uint8Array())).toThrow();
  });

  test("a bomb stops at the cap", () => {
    const bomb = new Uint8Array(deflateRawSync(Buffer.alloc(4 * 1024 * 1024, 0x20), { dictionary }));
    expect(() => wireText(bomb, 1024 * 1024)).toThrow("wire: the answer inflates past 1 MiB");
    expect(wireText(bomb, 4 * 1024 * 1024).length).toBe(4 * 1024 * 1024);
  }, 60_000);
});

describe("deflateRaw", () => {
  const note = (() => {
    const words = ["alpha", "beta", "gamma", "delta", "über", "ünïcødé", "\n", "# Heading", "- [ ] task"];
    let s = "";
    let x = 7;
    while (s.length < 5 * 1024 * 1024) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      s += words[x % words.length] + (x % 3 === 0 ? " " : "");
    }
    return new TextEncoder().encode(s);
  })();

  test.each([
    ["empty", new Uint8Array()],
    ["one byte", new Uint8Array([42])],
    ["300 equal bytes", new Uint8Array(300).fill(7)],
    ["random 70 KiB", new Uint8Array(randomBytes(70_000))],
    ["a 5 MiB note", note],
  ])("%s is restored exactly by zlib and by fflate", (_name, input) => {
    const packed = deflateRaw(input);
    expect(Buffer.from(inflateRawSync(packed)).equals(Buffer.from(input))).toBe(true);
    expect(Buffer.from(inflateSync(packed)).equals(Buffer.from(input))).toBe(true);
  }, 60_000);

  test("random bytes round-trip", () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 4000 }), fc.integer({ min: 1, max: 6 }), (bytes, alphabet) => {
        const input = bytes.map((b) => b % (alphabet * 40));
        expect(Buffer.from(inflateRawSync(deflateRaw(input))).equals(Buffer.from(input))).toBe(true);
      }),
      { numRuns: 300 },
    );
  }, 60_000);

  test("packUpload is stable and its body is base-64 of a raw DEFLATE stream", () => {
    const text = "Ünïcødé note\n".repeat(5000);
    const a = packUpload(text);
    const b = packUpload(text);
    expect(a.sent).toBe(b.sent);
    expect(Buffer.from(a.body).equals(Buffer.from(b.body))).toBe(true);
    const base = Buffer.from(a.body).toString("latin1");
    expect(a.sent).toBe(createHash("sha256").update(base).digest("hex"));
    expect(inflateRawSync(Buffer.from(base, "base64")).toString("utf8")).toBe(text);
    expect(a.body.length).toBeLessThan(2000);
    expect(packUpload("").body.length % 4).toBe(0);
  });
});
