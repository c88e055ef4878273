import { describe, expect, it } from "vitest";
import { frameLength, invokeBody, payload, readFrames } from "./roadFrames";

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");

describe("payloads", () => {
  const key = "b/" + "a".repeat(64);
  const cases: { name: string; bytes: Uint8Array; expected: string }[] = [
    { name: "page", bytes: payload.page(7, 2), expected: "0700000002000000" },
    { name: "filesCommit", bytes: payload.filesCommit("k", 258), expected: "010000006b" + "0201000000000000" },
    { name: "filesRead", bytes: payload.filesRead("k", 1, 9), expected: "010000006b" + "0100000000000000" + "09000000" },
    { name: "filesWrite", bytes: payload.filesWrite("é", 0, new Uint8Array([1, 2])), expected: "02000000c3a9" + "00".repeat(8) + "0102" },
    { name: "scan without root", bytes: payload.mirrorScan("N"), expected: "010000004e00000000" },
    { name: "scan with root", bytes: payload.mirrorScan("N", "r"), expected: "010000004e01000000" + "0100000072" },
    { name: "scan with stamps", bytes: payload.mirrorScan("N", undefined, "s"), expected: "010000004e02000000" + "0100000073" },
    { name: "scan with root and stamps", bytes: payload.mirrorScan("N", "r", ""), expected: "010000004e03000000" + "0100000072" + "00000000" },
    { name: "execute", bytes: payload.mirrorExecute("N", "{}"), expected: "010000004e7b7d" },
    { name: "invoke body", bytes: invokeBody(13, 5, payload.filesAbort(key)), expected: "0d00000005000000" + "42000000" + hex(new TextEncoder().encode(key)) },
  ];
  for (const c of cases) it(c.name, () => expect(hex(c.bytes)).toBe(c.expected));

  it("refuses numbers a field cannot hold", () => {
    expect(() => payload.page(-1, 0)).toThrow(RangeError);
    expect(() => payload.filesCommit("k", 2 ** 53)).toThrow(RangeError);
  });
});

describe("frames", () => {
  const encode = (text: string) => new TextEncoder().encode(text);

  it("end at the first brace outside a string, whatever the error text holds", () => {
    const frame = '{"t":"tg-transport","g":1,"r":2,"err":"a } \\" }"}';
    expect(frameLength(encode(frame + "rest"))).toBe(encode(frame).length);
    expect(() => frameLength(encode('{"t":"tg-transport"'))).toThrow(SyntaxError);
  });

  it("follow each other in init's answer", () => {
    const notices = [0, 1].map((slot) => `{"t":"tg-transport","g":3,"slot":${slot},"cap":262144}`).join("");
    const { frames, end } = readFrames(encode(notices));
    expect(frames).toEqual([
      { t: "tg-transport", g: 3, slot: 0, cap: 262144 },
      { t: "tg-transport", g: 3, slot: 1, cap: 262144 },
    ]);
    expect(end).toBe(notices.length);
  });
});
