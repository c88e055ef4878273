import { describe, expect, it } from "vitest";
import { compileFormula } from "./compile";
import { fromStored, toStored } from "./convert";
import { evaluateFormula, type EvalResult, type PropertyReader } from "./evaluate";
import { convertContext, providerFor, rowSource, tasksSchema } from "./testLibrary.test-support";
import { FRow } from "./values";

const NOW = Date.parse("2026-03-11T15:30:00Z");
const schema = tasksSchema();
const provider = providerFor(schema);
const rows = rowSource({
  "01KAAAAAAAAAAAAAAAAAAAAAP1": { library: "projects", record: { id: "01KAAAAAAAAAAAAAAAAAAAAAP1", title: "Apollo", properties: { "p-first-c1": "yes", "p-budget-c2": 10 } } },
  "01KAAAAAAAAAAAAAAAAAAAAAP2": { library: "projects", record: { id: "01KAAAAAAAAAAAAAAAAAAAAAP2", title: "Gemini", properties: { "p-budget-c2": 5 } } },
});
const cx = convertContext(rows);

const reader: PropertyReader = (row, ref) => {
  const raw = ref.property.key === "record.title" ? row.record.title : row.record.properties?.[ref.property.key];
  return { ok: true, value: fromStored(raw, ref.property.type, cx) };
};

const task = new FRow("tasks", "t1", {
  id: "t1",
  title: "Write",
  properties: {
    "p-price-a1": 20,
    "p-qty-a2": 3,
    "p-discount-a3": 10,
    "p-due-a5": { start: "2026-03-15" },
    "p-tags-a6": ["b", "a"],
    "p-project-a7": ["[[01KAAAAAAAAAAAAAAAAAAAAAP1]]", "[[01KAAAAAAAAAAAAAAAAAAAAAP2]]", "[[01KAAAAAAAAAAAAAAAAAAAAAGN]]"],
  },
});

function run(src: string): EvalResult {
  return evaluateFormula(compileFormula(src, schema, provider), task, { now: NOW, zone: "UTC", locale: "en-US", readProperty: reader });
}

function value(src: string): unknown {
  const r = run(src);
  return r.ok ? toStored(r.value) : `failed ${r.reason}`;
}

describe("evaluation", () => {
  it.each([
    ["1 + 2 * 3", 7],
    ['"a" + 1', "a1"],
    ["1 + empty", null],
    ["empty + empty", null],
    ["round(2.345, 2)", 2.35],
    ["round(1.005, 2)", 1.01],
    ["round(2.5)", 3],
    ["round(-2.5)", -2],
    ["round(-0.5)", 0],
    ["round(1.23456789012345, 20)", 1.2345678901],
    ["7 % -3", 1],
    ["-7 % 3", -1],
    ["sum([])", 0],
    ["avg([])", null],
    ["min([])", null],
    ["max(1, empty, 3)", 3],
    ['split("abc", "")', ["a", "b", "c"]],
    ['replace("aaa", "", "b")', "aaa"],
    ['replace("a.b.c", ".", "")', "abc"],
    ['sort(["b", empty, "A", "a10", "a9"])', ["A", "a9", "a10", "b", null]],
    ["sort([true, false, true])", [false, true, true]],
    ["sort([3, 1, 2, 1.5])", [1, 1.5, 2, 3]],
    ['weekday(date("2026-03-15"))', 7],
    ['date("2026-03-15") - date("2026-03-10")', 5],
    ['date("2026-03-15T12:00") - date("2026-03-15")', 0.5],
    ['date("2026-03-15") + 1.5', { start: "2026-03-17" }],
    ['addDays(date("2026-03-05T09:30[Asia/Kolkata]/2026-03-06T10:00[Asia/Kolkata]"), 2)', { start: "2026-03-07T09:30", end: "2026-03-08T10:00", zone: "Asia/Kolkata" }],
    ['zone(date("2026-03-05T09:30[Asia/Kolkata]"))', "Asia/Kolkata"],
    ['end(date("2026-03-05/2026-03-09"))', { start: "2026-03-09" }],
    ["today()", { start: "2026-03-11" }],
    ["now()", { start: "2026-03-11T15:30" }],
    ["year(Due) * 100 + month(Due)", 202603],
    ['formatDate(Due, "weekday")', "Sunday"],
    ['formatDate(Due, " Month ")', "March"],
    ['formatDate(Due, "year")', "2026"],
    ['formatDate(Due, "full")', "March 15, 2026"],
    ['formatDate(Due, "nonsense")', "2026-03-15"],
    ["formatDate(Due)", "2026-03-15"],
    ["if(Done, 0, Price * Qty * (1 - Discount / 100))", 54],
    ["Tasks.Budget", [10, 5]],
    ["Tasks.first()", "[[01KAAAAAAAAAAAAAAAAAAAAAP1]]"],
    ['Tasks.p("first")', ["yes", null]],
    ["Tasks.Title.join()", "Apollo, Gemini"],
    ["Tasks.map(t => t.Budget * 2)", [20, 10]],
    ["Tasks.filter(t => t.Budget > 6).Title", ["Apollo"]],
    ["Tasks.find(t => t.Budget < 6).Title", "Gemini"],
    ["Tasks.some(t => t.Budget > 9)", true],
    ["Tasks.every(t => t.Budget > 9)", false],
    ["[1, 2, 2, 1].unique()", [1, 2]],
    ['[date("2026-03-05"), date("2026-03-05")].unique().length()', 1],
    ["[[1], [1], [2]].unique().length()", 2],
    ["format([1, empty, 3])", "1, 3"],
    ['format(date("2026-03-05T09:30[UTC]"))', "2026-03-05T09:30[UTC]"],
    ["Tags.includes(\"a\")", true],
    ['coalesce(empty, 0, 1)', 0],
    ['isEmpty("")', true],
    ['toNumber(" 1e3 ")', 1000],
    ["toNumber(true)", 1],
    ['trim("  a b \\n")', "a b"],
    ["let a = 2, b = a * 3 in a + b", 8],
    ["[1, 2, 3].map(x => [x, x * 10].map(y => y + x).sum())", [13, 26, 39]],
    ["not 0 and 1 or empty", true],
    ['"b" > "A"', true],
    ["1 < empty", false],
    ["date(\"2026-03-05\") == date(\"2026-03-05\")", true],
  ])("%s", (src, want) => {
    expect(value(src)).toEqual(want);
  });

  it.each([
    { src: "1 / 0", code: "arithmetic", message: "This arithmetic result is empty because it is not finite (for example, division by zero)." },
    { src: "0 % 0", code: "arithmetic", message: "This arithmetic result is empty because it is not finite (for example, division by zero)." },
    { src: 'toNumber("x1")', code: "conversion", message: "This value could not be read as a finite number." },
    { src: 'date("tomorrow")', code: "conversion", message: "This text could not be read as a date." },
    { src: 'addDays(date("9999-12-30"), 5)', code: "arithmetic", message: "This date calculation is outside the supported date range." },
  ])("$src is empty with its notice", ({ src, code, message }) => {
    const r = run(src);
    expect(r.ok && r.value).toBeNull();
    expect(r.ok && r.notices).toEqual([expect.objectContaining({ code, message, count: 1 })]);
  });

  it("adds no conversion notice for empty text or empty", () => {
    for (const src of ['toNumber("")', "toNumber(empty)", 'date("")']) {
      const r = run(src);
      expect(r.ok && r.notices).toEqual([]);
    }
  });

  it("keeps at most three notices, one per code and span, counting repeats", () => {
    const r = run("[1, 2, 3].map(x => x / 0).length() + (1/0) + (2/0) + (3/0) + (4/0)");
    expect(r.ok && r.notices.length).toBe(3);
    expect(r.ok && r.notices[0]?.count).toBe(3);
  });
});
