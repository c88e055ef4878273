import { bench, describe } from "vitest";
import { parse, stringify } from "yaml";
import { frontmatterEnd } from "./fence";
import { readNoteFile, writeNoteFile } from "./noteFile";
import { linkIndex, linksToIds, type LinkRow } from "./noteLinks";

// Each row beside its reference in one describe, so that they take turns in one run.
const OPTS = { time: 2000, warmupIterations: 10, warmupTime: 500 };

const BODY = ("A paragraph of a note with some words in it, and a [[link]] or two.\n").repeat(75);

function twentyKeys(): Record<string, unknown> {
  const map: Record<string, unknown> = {};
  for (let i = 0; i < 5; i++) map["text" + i] = "some words " + i;
  for (let i = 0; i < 5; i++) map["number" + i] = i * 1.25;
  for (let i = 0; i < 5; i++) map["date" + i] = { start: "2026-03-0" + (i + 1) };
  for (let i = 0; i < 5; i++) map["list" + i] = ["a", "b", "c" + i];
  return map;
}

const MAP = twentyKeys();
const FILE = writeNoteFile(BODY, MAP);

/** The reference's read: YAML's own parse of the block, and the body split off at the closing line. */
function yamlRead(text: string): unknown {
  const end = frontmatterEnd(text);
  return [parse(text.slice(4, end - 4)), text.slice(end)];
}

describe("read a file with a 20-key block and a 5 KB body", () => {
  bench("readNoteFile", () => void readNoteFile(FILE), OPTS);
  bench("yaml parse + split", () => void yamlRead(FILE), OPTS);
});

describe("write the same file", () => {
  bench("writeNoteFile", () => void writeNoteFile(BODY, MAP), OPTS);
  bench("yaml stringify + body", () => void ("---\n" + stringify(MAP) + "---\n" + BODY), OPTS);
});

function bareScan(text: string): number {
  const bare = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  return (bare.indexOf("\r") < 0 ? bare : bare.replace(/\r\n?/g, "\n")).indexOf("---\n");
}
const PLAIN = BODY.repeat(4);
describe("read a file without front matter", () => {
  bench("readNoteFile", () => void readNoteFile(PLAIN), OPTS);
  bench("bare scan: BOM, line ends, indexOf", () => void bareScan(PLAIN), OPTS);
});
// A note holding any character past U+00FF is a two-byte string to the engine, where the scan
// for NUL runs several times slower than in one-byte text; shown apart as the worst case.
const WIDE = "\uFEFF" + BODY.repeat(4) + "😀";
describe("worst case: a file without front matter in two-byte text", () => {
  bench("readNoteFile", () => void readNoteFile(WIDE), OPTS);
  bench("bare scan: BOM, line ends, indexOf", () => void bareScan(WIDE), OPTS);
});

const THOUSAND = (() => {
  const lines: string[] = [];
  for (let i = 0; i < 1000; i++) lines.push(i % 100 === 0 ? `bad${i}:\n  nested: ${i}` : `key${i}: value ${i}`);
  return "---\n" + lines.join("\n") + "\n---\nbody\n";
})();
describe("worst case: 1,000 keys, 10 kept entries (the re-read)", () => {
  bench("readNoteFile", () => void readNoteFile(THOUSAND), OPTS);
  bench("yaml parse", () => void yamlRead(THOUSAND), OPTS);
});

const MIB = (() => {
  const line = "k".repeat(20);
  const lines: string[] = [];
  let size = 8;
  for (let i = 0; size < 1024 * 1024 - 64; i++) {
    const entry = `${line}${i}: ${"v".repeat(30)}`;
    lines.push(entry);
    size += entry.length + 1;
  }
  return "---\n" + lines.join("\n") + "\n---\n";
})();
describe("worst case: a block at the 1 MiB bound", () => {
  bench("readNoteFile", () => void readNoteFile(MIB, { linksAsPaths: true }), { ...OPTS, time: 4000 });
  bench("yaml parse", () => void yamlRead(MIB), { ...OPTS, time: 4000 });
});

const ROWS: LinkRow[] = Array.from({ length: 10_000 }, (_, i) => ({ id: "0" + String(i).padStart(25, "0"), kind: "note", path: `Folder ${i % 50}/Note ${i}` }));
const INDEX = linkIndex(ROWS);
const LINKED = Array.from({ length: 1000 }, (_, i) => `Words before a link to [[Folder ${(i * 7) % 50}/Note ${(i * 7919) % 10_000}|label]] and after it.\n`).join("");
const BY_PATH = new Map(ROWS.map((row) => [row.path.toLowerCase(), row.id]));
describe("rewrite 1,000 links of a 100 KB note over 10,000 rows", () => {
  bench("linksToIds", () => void linksToIds(LINKED, INDEX), OPTS);
  bench("one regular-expression pass with a Map lookup", () => void LINKED.replace(/\[\[([^[\]\n|]+)/g, (whole, path: string) => {
    const id = BY_PATH.get(path.toLowerCase());
    return id === undefined ? whole : "[[" + id;
  }), OPTS);
});
