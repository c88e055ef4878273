// Reading a 5 MiB wire answer (fflate's stream inflate with the dictionary, then JSON.parse)
// beside Node's zlib doing the same; packing a 5 MiB note for upload (the engine's own
// encoder, then base-64) beside zlib's deflateRawSync and base-64. Sizes are printed once.

import { deflateRawSync, inflateRawSync } from "node:zlib";
import { bench, describe } from "vitest";
import { wireDictionary } from "../../../shared/src/engine/wire";
import { noteText } from "../../../shared/src/bench/texts.test-support";
import { packUpload, wireText } from "./wire";

const dictionary = Buffer.from(wireDictionary());
const entries: unknown[] = [];
let size = 0;
for (let i = 0; size < 5 * 1024 * 1024; i++) {
  const e = {
    seq: i + 1,
    at: 1_800_000_000_000 + i,
    mutation: { id: `d.${i}`, name: "$text" },
    touched: [{ kind: "note", id: `n${i}`, mrevBefore: i, text: { body: { revBefore: i, hashBefore: "h".repeat(22), hash: "k".repeat(22), edits: [[i, "", noteText(40, i)]] } } }],
  };
  size += JSON.stringify(e).length;
  entries.push(e);
}
const answer = JSON.stringify({ n: 1, entries, w: 1 });
const packed = new Uint8Array(deflateRawSync(Buffer.from(answer), { dictionary }));
const note = noteText(5 * 1024 * 1024, 3);
const ours = packUpload(note);
const zlibB64 = deflateRawSync(Buffer.from(note)).toString("base64");
console.log(`wire answer ${answer.length} bytes -> ${packed.length}; upload of ${note.length} chars: ours ${ours.body.length} bytes, zlib+base-64 ${zlibB64.length} bytes`);

describe("wire answer of 5 MiB", () => {
  bench("wireText + JSON.parse", () => void JSON.parse(wireText(packed)), { time: 3000, warmupTime: 500 });
  bench("zlib inflateRawSync + JSON.parse", () => void JSON.parse(inflateRawSync(packed, { dictionary }).toString("utf8")), { time: 3000, warmupTime: 500 });
});

describe("upload of a 5 MiB note", () => {
  bench("packUpload", () => void packUpload(note), { time: 3000, warmupTime: 500 });
  bench("zlib deflateRawSync + base-64", () => void deflateRawSync(Buffer.from(note)).toString("base64"), { time: 3000, warmupTime: 500 });
});
