// The note file codec's fixed table: file texts and what they read as, and properties and the
// file text they write. The same rows run under Vitest and in the page's own engine, so that
// dates with zones and the plain-or-quoted rules agree wherever notes are read and written.

import { parseDatabaseContent } from "../library/parseDefinition";
import type { LibraryDefinition } from "../libraryDefinition";
import type { PropertyMap } from "../merge/properties";
import type { MalformedReason } from "./frontmatterValues";
import type { NoteFileRefusalReason } from "./noteFile";

export interface ReadCase {
  name: string;
  text: string;
  properties?: PropertyMap;
  body?: string;
  /** [reason, raw, line] of each kept entry, in file order. */
  malformed?: [MalformedReason, string, number][];
  hadFrontmatter?: boolean;
  refused?: [NoteFileRefusalReason, number?];
}

export interface WriteCase {
  name: string;
  body: string;
  properties: PropertyMap;
  definition?: LibraryDefinition;
  malformed?: { raw: string }[];
  text: string;
  /** What the text reads back as, when not `properties` itself. */
  back?: PropertyMap;
}

const fm = (...lines: string[]): string => "---\n" + lines.join("\n") + "\n---\n";

export const READ_CASES: ReadCase[] = [
  { name: "a title in front matter", text: fm("title: Plan") + "Body\n", properties: { title: "Plan" }, body: "Body\n", hadFrontmatter: true },
  { name: "a byte-order mark and CR LF or lone CR line ends", text: "\uFEFF---\r\ntitle: Plan\r\n---\r\nA\r\nB\rC", properties: { title: "Plan" }, body: "A\nB\nC" },
  { name: "an unquoted day is a date, a quoted one a text", text: fm("due: 2026-03-04", 'seen: "2026-03-04"'), properties: { due: { start: "2026-03-04" }, seen: "2026-03-04" } },
  {
    name: "a start with its zone and end siblings is one date",
    text: fm("start: 2026-03-04T09:30", "start__zone: Europe/Paris", "start__end: 2026-03-04T11:00"),
    properties: { start: { start: "2026-03-04T09:30", end: "2026-03-04T11:00", zone: "Europe/Paris" } },
  },
  {
    name: "an end before its start is kept as written and the start reads alone",
    text: fm("start: 2026-03-04T09:30", "start__end: 2026-03-04T08:00"),
    properties: { start: { start: "2026-03-04T09:30" } },
    malformed: [["reserved_key", "start__end: 2026-03-04T08:00", 3]],
  },
  {
    name: "numbers, booleans and nulls count only when written as themselves",
    text: fm("count: 007", "n: 7", "ratio: 1.50", "f: 1.5", "flag: Yes", "yes: true", "t: True", "big: 12345678901234567890", "e: 1e5", "hex: 0x1F", "neg: -3", "nul: ~", "empty:", "inf: .inf"),
    properties: { count: "007", n: 7, ratio: "1.50", f: 1.5, flag: "Yes", yes: true, t: "True", big: "12345678901234567890", e: "1e5", hex: "0x1F", neg: -3, nul: null, empty: null, inf: ".inf" },
  },
  {
    name: "dates with a blank before the time, with :00 and zeros, with Z",
    text: fm("a: 2026-03-04 09:30", "b: 2026-03-04T09:30:00.000", "c: 2026-03-04T09:30Z", "d: 2026-02-30", "e: 2026-03-04T24:00", "f: 2026-03-04T09:30:01"),
    properties: { a: { start: "2026-03-04T09:30" }, b: { start: "2026-03-04T09:30" }, c: { start: "2026-03-04T09:30", zone: "UTC" }, d: "2026-02-30", e: "2026-03-04T24:00", f: "2026-03-04T09:30:01" },
  },
  {
    name: "a zone the platform does not know is not taken: the sibling is kept as written",
    text: fm("s: 2026-03-04T09:30", "s__zone: Mars/Olympus_Mons"),
    properties: { s: { start: "2026-03-04T09:30" } },
    malformed: [["reserved_key", "s__zone: Mars/Olympus_Mons", 3]],
  },
  {
    name: "a zone beside a day without a time is not taken",
    text: fm("d: 2026-03-04", "d__zone: Europe/Paris"),
    properties: { d: { start: "2026-03-04" } },
    malformed: [["reserved_key", "d__zone: Europe/Paris", 3]],
  },
  {
    name: "a start in UTC told another zone stays text",
    text: fm("d: 2026-03-04T09:30Z", "d__zone: Europe/Paris"),
    properties: { d: "2026-03-04T09:30Z" },
    malformed: [["reserved_key", "d__zone: Europe/Paris", 3]],
  },
  {
    name: "an end of another granularity or zone is not taken",
    text: fm("d: 2026-03-04", "d__end: 2026-03-05T10:00", "t: 2026-03-04T09:30", "t__end: 2026-03-04T10:00Z"),
    properties: { d: { start: "2026-03-04" }, t: { start: "2026-03-04T09:30" } },
    malformed: [
      ["reserved_key", "d__end: 2026-03-05T10:00", 3],
      ["reserved_key", "t__end: 2026-03-04T10:00Z", 5],
    ],
  },
  {
    name: "a quoted sibling is not taken",
    text: fm("d: 2026-03-04", 'd__end: "2026-03-05"'),
    properties: { d: { start: "2026-03-04" } },
    malformed: [["reserved_key", 'd__end: "2026-03-05"', 3]],
  },
  {
    name: "a repeated key and a nested map are kept as written",
    text: fm("title: Plan", "title: Again", "meta:", "  owner: me", "  # inside", "tail: x"),
    properties: { title: "Plan", tail: "x" },
    malformed: [
      ["duplicate_key", "title: Again", 3],
      ["unsupported_value", "meta:\n  owner: me", 4],
    ],
  },
  {
    name: "a list of scalars is a list of texts; one holding a list is kept as written",
    text: fm("tags:", "  - a", "  -", "  - 3", '  - "q"', "flow: [x, 'y']", "none: []", "deep:", "  - a", "  - [b]"),
    properties: { tags: ["a", "", "3", "q"], flow: ["x", "y"], none: [] },
    malformed: [["unsupported_value", "deep:\n  - a\n  - [b]", 9]],
  },
  {
    name: "reserved keys are kept as written",
    text: fm("p-due-ab12: x", "record.id: y", "__proto__: z", "x__end: w", "ok: 1"),
    properties: { ok: 1 },
    malformed: [
      ["reserved_key", "p-due-ab12: x", 2],
      ["reserved_key", "record.id: y", 3],
      ["reserved_key", "__proto__: z", 4],
      ["reserved_key", "x__end: w", 5],
    ],
  },
  {
    name: "unusual keys and foreign tags are kept as written",
    text: fm('" pad": 1', '"": 2', "? [a]\n: 3", "t: !shout hi", "!!str s: ok"),
    properties: { s: "ok" },
    malformed: [
      ["unusual_key", '" pad": 1', 2],
      ["unusual_key", '"": 2', 3],
      ["unusual_key", "? [a]\n: 3", 4],
      ["unsupported_value", "t: !shout hi", 6],
    ],
  },
  { name: "an alias between good entries is followed", text: fm("a: &x v", "b: *x"), properties: { a: "v", b: "v" } },
  { name: "a bad entry an alias reaches refuses the file", text: fm("a: &m", "  x: 1", "b: *m"), refused: ["unparseable_frontmatter", 2] },
  { name: "comments and blank lines around entries", text: fm("# lead", "", "title: Plan", "", "# tail"), properties: { title: "Plan" } },
  { name: "a long key in the explicit form", text: fm("? " + "k".repeat(1001), ": v"), properties: { ["k".repeat(1001)]: "v" } },
  { name: "a NUL anywhere is binary", text: "plain\u0000text", refused: ["binary"] },
  { name: "an opening line without a closing one is no front matter", text: "---\ntitle: Plan\nbody", properties: {}, body: "---\ntitle: Plan\nbody", hadFrontmatter: false },
  { name: "an empty block gives no properties", text: "---\n---\nbody", body: "body", hadFrontmatter: true },
  { name: "a closing line at the very end", text: "---\na: 1\n---", properties: { a: 1 }, body: "" },
  { name: "a block that is no map", text: fm("- a", "- b"), refused: ["unparseable_frontmatter", 2] },
  { name: "a YAML error at its line", text: fm("a: 1", "b: [", "c: 2"), refused: ["unparseable_frontmatter"] },
  { name: "an indented map cannot be taken apart", text: fm("  a: 1", "  b: 2"), refused: ["unparseable_frontmatter", 2] },
];

const library = parseDatabaseContent(
  JSON.stringify({ properties: { "p-due-ab12": { name: "Due", yamlName: "due" }, "p-st-cd34": { name: "Status", yamlName: "status" } } }),
).definition;

export const WRITE_CASES: WriteCase[] = [
  { name: "a title", body: "Body", properties: { title: "Plan" }, text: "---\ntitle: Plan\n---\nBody" },
  {
    name: "a date is plain and a date-like text quoted",
    body: "",
    properties: { note: "2026-03-04", due: { start: "2026-03-04" } },
    text: '---\ndue: 2026-03-04\nnote: "2026-03-04"\n---\n',
  },
  {
    name: "a date's end and zone go beside it",
    body: "",
    properties: { meet: { start: "2026-03-04T09:30", end: "2026-03-04T11:00", zone: "Europe/Paris" } },
    text: "---\nmeet: 2026-03-04T09:30\nmeet__end: 2026-03-04T11:00\nmeet__zone: Europe/Paris\n---\n",
  },
  {
    name: "values in English base-letter key order",
    body: "",
    properties: { b: true, A: null, c: 7, d: 1.5, e: "007", f: "Yes", g: ["x", "1", ""], h: [], i: "plain words", j: "TRUE", k: "1e5", l: ".inf" },
    text: '---\nA:\nb: true\nc: 7\nd: 1.5\ne: "007"\nf: "Yes"\ng:\n  - x\n  - "1"\n  - ""\nh: []\ni: plain words\nj: "TRUE"\nk: "1e5"\nl: ".inf"\n---\n',
  },
  {
    name: "keys and texts that YAML would misread are double-quoted with escapes",
    body: "",
    properties: { "a: b": "x #y", "- k": 'say "hi"\\', "k#": "a\tb\nc\u0001\u2028\uFEFF\u0085", "?q": "ends:", "...": "@at" },
    text: '---\n"- k": say "hi"\\\n"?q": "ends:"\n"...": "@at"\n"a: b": "x #y"\nk#: "a\\tb\\nc\\u0001\\u2028\\uFEFF\\u0085"\n---\n',
  },
  { name: "a key past 1,000 characters in the explicit form", body: "", properties: { ["k".repeat(1001)]: "v" }, text: "---\n? " + "k".repeat(1001) + "\n: v\n---\n" },
  { name: "no properties: the body alone", body: "just words", properties: {}, text: "just words" },
  { name: "a body that would read as front matter goes after an empty block", body: "---\nnot: yaml\n---\nrest", properties: {}, text: "---\n---\n---\nnot: yaml\n---\nrest" },
  { name: "a body with a byte-order mark goes after an empty block", body: "\uFEFFwords", properties: {}, text: "---\n---\n\uFEFFwords" },
  {
    name: "kept entries follow the properties as they were",
    body: "b",
    properties: { title: "Plan" },
    malformed: [{ raw: "meta:\n  owner: me" }],
    text: "---\ntitle: Plan\nmeta:\n  owner: me\n---\nb",
  },
  {
    name: "inside a library columns take their YAML names and free keys keep clear of them",
    body: "",
    properties: { "p-due-ab12": "2026-01-01", due: "soon", status: "free" },
    definition: library,
    text: '---\ndue: "2026-01-01"\ndue_2: soon\nstatus_2: free\n---\n',
    back: { due: "2026-01-01", due_2: "soon", status_2: "free" },
  },
  { name: "outside a library stable ids lose their column id", body: "", properties: { "p-owner-zz12": "me" }, text: "---\nowner: me\n---\n", back: { owner: "me" } },
];
