import { describe, expect, it } from "vitest";
import { ComputedValues } from "./computed";
import { FAILURE_LABELS } from "./labels";
import type { FormulaSchema, SchemaProperty } from "./schema";
import { PROJECTS, providerFor, rowSource, tasksSchema } from "./testLibrary.test-support";
import { T } from "./types";

const P1 = "01KAAAAAAAAAAAAAAAAAAAAAP1";
const F1 = "01KAAAAAAAAAAAAAAAAAAAAAF1";
const formula = (key: string, name: string, src: string, v = 2): SchemaProperty => ({ key, name, type: T.any, computed: { kind: "formula", src, v } });

const projects: FormulaSchema = {
  libraryId: "projects",
  properties: [...PROJECTS.properties, formula("p-score-c3", "Score", "Budget * 10")],
};

function evaluator(extra: SchemaProperty[], properties: Record<string, unknown> = {}): ComputedValues {
  const schema = tasksSchema(extra);
  const rows = rowSource(
    {
      t1: { library: "tasks", record: { id: "t1", title: "Write", createdAt: Date.parse("2026-03-01T08:15:00Z"), archived: true, properties: { "p-price-a1": 4, "p-qty-a2": 3, "p-project-a7": [`[[${P1}]]`], "p-files-a8": `[[${F1}]]`, ...properties } } },
      [P1]: { library: "projects", record: { id: P1, title: "Apollo", properties: { "p-budget-c2": 7 } } },
    },
    { [F1]: { id: F1, title: "plan.pdf", size: 2048 } },
  );
  const provider = providerFor(schema, projects);
  return new ComputedValues({ schema, provider: (id) => (id === "projects" ? projects : provider(id)), rows, now: Date.parse("2026-03-11T12:00:00Z"), zone: "UTC", locale: "en-US" });
}

describe("computed values", () => {
  it.each([
    { name: "a number", src: "Price * Qty", want: { ok: true, type: "number", value: 12 } },
    { name: "a checkbox never set is false", src: "Done", want: { ok: true, type: "checkbox", value: false } },
    { name: "a date in stored form", src: 'date("2026-03-05T09:30[Asia/Kolkata]") + 1', want: { ok: true, type: "date", value: { start: "2026-03-06T09:30", zone: "Asia/Kolkata" } } },
    { name: "rows as links", src: "Tasks", want: { ok: true, type: "rows", value: [`[[${P1}]]`] } },
    { name: "a formula of a related library", src: "Tasks.Score.sum()", want: { ok: true, type: "number", value: 70 } },
    { name: "attached files", src: 'Files.map(f => f.Title + ":" + format(f.Size))', want: { ok: true, type: "list", value: ["plan.pdf:2048"] } },
    { name: "lists keep empty items", src: "[1, empty]", want: { ok: true, type: "list", value: [1, null] } },
    { name: "the record's own fields", src: 'format(Created) + " " + Title', want: { ok: true, type: "text", value: "2026-03-01T08:15 Write" } },
    { name: "division by zero is empty", src: "1 / 0", want: { ok: true, type: "number", value: null } },
  ])("$name", ({ src, want }) => {
    const values = evaluator([formula("p-f-zz", "F", src)]);
    expect(values.valueOf("t1", "p-f-zz")).toMatchObject(want);
  });

  it.each([
    { name: "a formula reading itself", extra: [formula("p-f-zz", "F", "F + 1")], reason: "cycle" },
    { name: "a cycle through another formula", extra: [formula("p-f-zz", "F", "G"), formula("p-g-zz", "G", "F")], reason: "cycle" },
    { name: "a formula of a newer version", extra: [formula("p-f-zz", "F", "1", 3)], reason: "version" },
    { name: "a syntax error", extra: [formula("p-f-zz", "F", "1 +")], reason: "syntax" },
    { name: "a missing property", extra: [formula("p-f-zz", "F", "Nothing")], reason: "property" },
    { name: "a type error", extra: [formula("p-f-zz", "F", "Title * 2")], reason: "type" },
    { name: "a broken dependency", extra: [formula("p-f-zz", "F", "G"), formula("p-g-zz", "G", "1 +")], reason: "dependency" },
    { name: "a formula of empty", extra: [formula("p-f-zz", "F", "empty")], reason: null },
    { name: "a formula not set up", extra: [{ key: "p-f-zz", name: "F", type: T.any, computed: { kind: "formula" as const, src: "empty", v: 2, unset: true as const } }], reason: "unconfigured" },
  ])("$name fails with its label", ({ extra, reason }) => {
    const values = evaluator(extra);
    const answer = values.valueOf("t1", "p-f-zz");
    if (reason === null) {
      expect(answer).toMatchObject({ ok: true, value: null });
      return;
    }
    expect(answer).toEqual({ ok: false, reason, text: FAILURE_LABELS[reason as keyof typeof FAILURE_LABELS] });
    // A cell shows a failure's label, except for a formula not set up, which shows nothing.
    expect(values.displayText("t1", "p-f-zz")).toBe(reason === "unconfigured" ? "" : FAILURE_LABELS[reason as keyof typeof FAILURE_LABELS]);
  });

  it("answers unconfigured for plain properties and rollups through the seam", () => {
    const values = evaluator([{ key: "p-r-zz", name: "R", type: T.number, computed: { kind: "rollup" } }]);
    expect(values.valueOf("t1", "p-price-a1")).toMatchObject({ ok: false, reason: "unconfigured" });
    expect(values.valueOf("t1", "p-r-zz")).toMatchObject({ ok: false, reason: "unconfigured" });
    expect(values.displayText("t1", "p-r-zz")).toBe("");
  });

  it("shows cells: a tick, dates in the column's style, nothing for empty", () => {
    const values = evaluator([formula("p-a-zz", "A", "Price > 1"), formula("p-b-zz", "B", 'date("2026-03-05T17:00")'), formula("p-c-zz", "C", "empty + 1")]);
    expect(values.displayText("t1", "p-a-zz")).toBe("✓");
    expect(values.displayText("t1", "p-b-zz", { format: "medium", clock: "12" })).toBe("Mar 5, 2026, 5:00 PM");
    expect(values.displayText("t1", "p-c-zz")).toBe("");
    expect(values.typeOf(" P-A-ZZ ")).toEqual(T.checkbox);
  });

  it("charges a chain once for what its parts spent, even when other cells memoised them", () => {
    // Each part spends about 30,000 steps; four of them are more than one budget.
    const part = (i: number): SchemaProperty => formula(`p-h${i}-zz`, `H${i}`, 'split(p("Due date"), "").map(c => c + c).length()');
    const extra = [part(1), part(2), part(3), part(4), formula("p-top-zz", "Top", "H1 + H2 + H3 + H4"), formula("p-two-zz", "Two", "H1 + H2")];
    const values = evaluator(extra, { "p-note-a9": "y".repeat(5_000) });
    for (const i of [1, 2, 3, 4]) expect(values.valueOf("t1", `p-h${i}-zz`)).toMatchObject({ ok: true, value: 5_000 });
    expect(values.valueOf("t1", "p-two-zz")).toMatchObject({ ok: true, value: 10_000 });
    expect(values.valueOf("t1", "p-top-zz")).toMatchObject({ ok: false, reason: "limit", text: "Formula: work limit reached" });
  });

  it("stops a chain of 16 formulas as too deep and takes 15 each nested 64 deep", () => {
    const deepBody = (next: string): string => "(".repeat(62) + `${next} + 1` + ")".repeat(62);
    const chain = (n: number): SchemaProperty[] =>
      Array.from({ length: n }, (_, i) => formula(`p-c${i}-zz`, `C${i}`, deepBody(i === n - 1 ? "Price" : `C${i + 1}`)));
    expect(evaluator(chain(15)).valueOf("t1", "p-c0-zz")).toMatchObject({ ok: true, value: 19 });
    expect(evaluator(chain(16)).valueOf("t1", "p-c0-zz")).toMatchObject({ ok: false, reason: "depth", text: "Formula: too deep" });
  });
});
