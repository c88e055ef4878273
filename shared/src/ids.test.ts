import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { sha256HexUtf8 } from "./hash";
import { ID_EPOCH_MS, conflictedCopyId, encodeCrockford, idFromSeed, idMinter, isRecordId, newId } from "./ids";
import { isShelfIdShape } from "./shelfId";

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const decode = (id: string): { time: number; random: bigint } => {
  let v = 0n;
  for (const c of id) v = (v << 5n) | BigInt(CROCKFORD.indexOf(c));
  return { time: Number(v >> 86n), random: v & ((1n << 86n) - 1n) };
};

describe("newId", () => {
  it("mints record ids that strictly increase under a clock that steps back", () => {
    const steps = fc.array(fc.integer({ min: -3000, max: 3000 }), { minLength: 1, maxLength: 60 });
    const bytes = fc.uint8Array({ minLength: 11, maxLength: 11 });
    fc.assert(
      fc.property(steps, fc.array(bytes, { minLength: 1, maxLength: 8 }), fc.integer({ min: 0, max: 2 ** 40 }), (deltas, draws, start) => {
        let now = ID_EPOCH_MS + start;
        let drawn = 0;
        const mint = idMinter({ now: () => now, randomBytes: () => draws[drawn++ % draws.length] as Uint8Array });
        let last = "";
        for (const delta of deltas) {
          now += delta;
          const id = mint();
          expect(isRecordId(id)).toBe(true);
          expect(id > last).toBe(true);
          last = id;
        }
      }),
    );
  });

  it("moves to the next millisecond when the random part would overflow", () => {
    const mint = idMinter({ now: () => ID_EPOCH_MS + 5, randomBytes: (n) => new Uint8Array(n).fill(0xff) });
    const first = decode(mint());
    const second = decode(mint());
    expect(first).toEqual({ time: 5, random: (1n << 86n) - 1n });
    expect(second.time).toBe(6);
    expect(mint() > encodeIdAt(6, second.random)).toBe(true);
  });

  it("counts from the epoch, and from 0 before it", () => {
    const at = (now: number) => decode(idMinter({ now: () => now, randomBytes: (n) => new Uint8Array(n) })());
    expect(at(ID_EPOCH_MS + 1234).time).toBe(1234);
    expect(at(ID_EPOCH_MS - 99)).toEqual({ time: 0, random: 0n });
  });

  it("uses the platform's random source by default", () => {
    const a = newId();
    const b = newId();
    expect(isRecordId(a) && isRecordId(b) && b > a).toBe(true);
    expect(Math.abs(decode(a).time - (Date.now() - ID_EPOCH_MS))).toBeLessThan(60_000);
  });
});

function encodeIdAt(time: number, random: bigint): string {
  let v = (BigInt(time) << 86n) | random;
  const bytes = new Uint8Array(16);
  for (let i = 15; i >= 0; i--, v >>= 8n) bytes[i] = Number(v & 255n);
  return encodeCrockford(bytes);
}

describe("seeded ids", () => {
  it("take the time given and 86 bits of the seed's digest", () => {
    const id = idFromSeed("seed", ID_EPOCH_MS + 42.9);
    expect(decode(id)).toEqual({ time: 42, random: BigInt("0x" + sha256HexUtf8("seed").slice(0, 22)) & ((1n << 86n) - 1n) });
  });

  it("give a conflicted copy the same id on every device for the same file, change and time", () => {
    const t = ID_EPOCH_MS + 10_000;
    expect(conflictedCopyId("F1", "c7", t)).toBe(conflictedCopyId("F1", "c7", t));
    expect(conflictedCopyId("F1", "c7", t)).toBe(idFromSeed('["conflicted-copy","F1","c7"]', t));
    expect(conflictedCopyId("F1", "c8", t)).not.toBe(conflictedCopyId("F1", "c7", t));
  });
});

describe("encodeCrockford", () => {
  it.each([
    [[], ""],
    [[0xff], "7Z"],
    [[0, 0], "0000"],
    [[0x12, 0x34, 0x56, 0x78, 0x9a], "28T5CY4T"],
    [Array(16).fill(0xff), "7" + "Z".repeat(25)],
  ])("of %j is %j", (bytes, want) => {
    expect(encodeCrockford(Uint8Array.from(bytes))).toBe(want);
  });
});

describe("id shapes", () => {
  const good = "01HZ3V8K9QWERTYZ0123456789";
  it.each([
    [good, true],
    ["7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true],
    [good.toLowerCase(), false],
    ...["I", "L", "O", "U"].map((c) => [good.slice(0, 5) + c + good.slice(6), false] as [string, boolean]),
    ["8" + good.slice(1), false],
    [good.slice(1), false],
    [good + "0", false],
    [42, false],
  ])("isRecordId(%j) is %s", (value, want) => {
    expect(isRecordId(value)).toBe(want);
  });

  it.each([
    ["0123456789ABC", true],
    ["F0000000000ZZ", true],
    ["G123456789ABC", false],
    ["0123456789abc", false],
    ["0123456789AB", false],
    ["0123456789ABCD", false],
    ["01234567890IL", false],
    [null, false],
  ])("isShelfIdShape(%j) is %s", (value, want) => {
    expect(isShelfIdShape(value)).toBe(want);
  });
});
