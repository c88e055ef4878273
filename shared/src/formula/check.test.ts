import { describe, expect, it } from "vitest";
import { compileFormula } from "./compile";
import { FUNCTIONS } from "./functions";
import { printFormula } from "./printer";
import { resolveProperty } from "./resolve";
import type { SchemaProperty } from "./schema";
import { providerFor, tasksSchema } from "./testLibrary.test-support";
import { T, fits, listOf, rowOf, same, typeName, unify } from "./types";

const schema = tasksSchema();
const provider = providerFor(schema);

function firstError(src: string): string {
  const r = compileFormula(src, schema, provider);
  const e = r.errors[0];
  return e ? `${e.code} ${e.from}-${e.to}: ${e.message}` : `ok ${typeName(r.type)}`;
}

describe("types", () => {
  it.each([
    { a: T.empty, b: T.number, fits: true, unify: "number" },
    { a: T.number, b: T.empty, fits: false, unify: "number" },
    { a: T.any, b: listOf(T.text), fits: true, unify: "list of text" },
    { a: listOf(T.empty), b: listOf(T.number), fits: true, unify: "list of number" },
    { a: listOf(T.text), b: listOf(T.number), fits: false, unify: null },
    { a: rowOf("files"), b: rowOf("tasks"), fits: false, unify: null },
    { a: rowOf("files"), b: rowOf("files"), fits: true, unify: "file" },
  ])("$a.kind and $b.kind", ({ a, b, fits: f, unify: u }) => {
    expect(fits(a, b)).toBe(f);
    const got = unify(a, b);
    expect(got ? typeName(got) : null).toBe(u);
    expect(same(a, a)).toBe(true);
  });
});

describe("checking", () => {
  it.each([
    ["Price * Qty", "ok number"],
    ["Title + Price", "ok text"],
    ["Due + 1", "ok date"],
    ["Due - Due", "ok number"],
    ["1 + empty", "ok number"],
    ["empty + empty", "ok empty"],
    ["[1, 2]", "ok list of number"],
    ["Tasks", "ok list of row"],
    ["Files", "ok list of file"],
    ["Tasks.Budget", "ok list of number"],
    ["Files.size.sum()", "ok number"],
    ["if(Done, 1, empty)", "ok number"],
    ["Tags.map(t => t.length())", "ok list of number"],
    ["Tasks.find(t => t.Budget > 1)", "ok row"],
    ["let a = 1 in a", "ok number"],
    ["p(\"p-price-a1\") + p(\"PRICE\")", "ok number"],
    ["[1, \"a\"]", 'type 4-7: This list holds number, not text.'],
    ["let a = 1, a = 2 in a", 'binding 11-12: "a" is already defined in this let expression.'],
    ["let a = b, b = 1 in a", 'binding 8-9: "b" is used before its value is defined.'],
    ["x => 1", "type 0-6: An item => … expression only goes inside map, filter, find, some or every."],
    ["-Title", "type 0-6: Only a number can be negated, not text."],
    ["Due + Title.length() + Due", "type 0-26: Cannot add date and date."],
    ["Title - 1", "type 0-9: Cannot subtract number from text."],
    ["Title * 2", "type 0-9: Multiplying needs numbers, not text and number."],
    ["Title / 2", "type 0-9: Dividing needs numbers, not text and number."],
    ["Title % 2", "type 0-9: The remainder needs numbers, not text and number."],
    ['1 < "a"', "type 0-7: Cannot compare number with text."],
    ['1 == "a"', "type 0-8: number and text are never equal."],
    ["Done ? 1 : \"a\"", "type 11-14: Both outcomes must be the same type: number and text."],
    ["if(Done, 1, \"a\")", "type 12-15: Both outcomes must be the same type: number and text."],
    ["Xylophone", 'unknown-prop 0-9: No property called "Xylophone".'],
    ["Nope", 'unknown-prop 0-4: No property called "Nope". Did you mean "Done"?'],
    ["Prise", 'unknown-prop 0-5: No property called "Prise". Did you mean "Price"?'],
    ["Tasks.Budgte", 'unknown-prop 0-12: No property called "Budgte". Did you mean "Budget"?'],
    ["Tasks.frist", 'unknown-prop 0-11: No property called "frist". Did you mean "first"?'],
    ["Title.uper", 'unknown-fn 0-10: No function called "uper". Did you mean upper?'],
    ["sume(1)", 'unknown-fn 0-4: No function called "sume". Did you mean some, sum?'],
    ["zzzzzzz(1)", 'unknown-fn 0-7: No function called "zzzzzzz".'],
    ["round()", "arity 0-7: round takes 1 to 2 arguments: round(number, places?)."],
    ["floor(1, 2)", "arity 0-11: floor takes 1 argument: floor(number)."],
    ["sum()", "arity 0-5: sum takes at least 1 argument: sum(list) or sum(number, …)."],
    ["if(1, 2)", "arity 0-8: if takes 3 arguments: if(condition, then, else)."],
    ["map(Tags, 1)", "type 10-11: map needs an item => … expression here: map(list, item => value)."],
    ["Price.p(\"x\")", "type 0-12: Only a row or a list of rows has properties."],
    ["Tasks.first", 'ambiguous-prop 0-11: "first" can mean a property or a list operation. Use .first() for the operation or .p("first") for the property.'],
    ["toNumber(Due)", "type 9-12: Convert a number, checkbox, or text; dates and lists need an explicit operation first."],
    ["sum(Tags)", "type 4-8: Expected a list of numbers here, not list of text."],
    ["sum(1, Title)", "type 7-12: Expected a number here, not text."],
    ["length(Price)", "type 7-12: Expected text or a list here, not number."],
    ["upper(Price)", "type 6-11: Expected text here, not number."],
    ["year(Price)", "type 5-10: Expected a date here, not number."],
    ["join(Price)", "type 5-10: Expected a list here, not number."],
    ["sort(Tasks)", "type 5-10: Map these items to numbers, dates, checkboxes or text before sorting."],
    ["Tags.includes(1)", "type 14-15: The list holds text, not number."],
    ["coalesce(1, \"a\")", "type 12-15: Fallback values must have compatible types."],
    ["[[1]]", "type 0-5: Nested lists can be used inside a formula. Select or transform them before returning a column value."],
    ["Tags.map(t => t.Budget)", 'unknown-fn 14-22: No function called "Budget".'],
    ["Tags.map(t => t.upper())", "ok list of text"],
  ])("%s", (src, want) => {
    expect(firstError(src)).toBe(want);
  });

  it("reads a stored version above 2 as a newer version and never checks it", () => {
    const r = compileFormula("this is not a formula", schema, provider, null, 3);
    expect(r.errors).toEqual([
      { code: "version", from: 0, to: 21, message: "This formula was written for a newer version of the app (v3).", expected: "v2", got: "v3" },
    ]);
    expect(printFormula(r, "id")).toBeNull();
  });

  it.each([
    ["Price ? 1 : 2", "This condition treats zero as false and other numbers as true. Use a comparison if you intended a threshold."],
    ["if(Title, 1, 2)", 'This condition treats empty text as false and all other text, including "false", as true.'],
    ["Tags.filter(t => t)", 'This condition treats empty text as false and all other text, including "false", as true.'],
    ["!Price", "This condition treats zero as false and other numbers as true. Use a comparison if you intended a threshold."],
    ['"a" + 1', "This + joins text. Use toNumber for arithmetic or format to make text conversion explicit."],
  ])("warns: %s", (src, message) => {
    const r = compileFormula(src, schema, provider);
    expect(r.ok).toBe(true);
    expect(r.checked?.warnings).toEqual([expect.objectContaining({ code: "type", severity: "warning", message })]);
  });

  it("keeps each function in one table of data", () => {
    for (const f of FUNCTIONS) {
      expect(f.signature.startsWith(`${f.name}(`)).toBe(true);
      expect(f.min).toBeLessThanOrEqual(f.max);
    }
    expect(new Set(FUNCTIONS.map((f) => f.name.toLowerCase())).size).toBe(FUNCTIONS.length);
  });
});

describe("the compile cache", () => {
  it("answers the same compile while the schemas it looked up are the same objects, and empties past 200", () => {
    const own = tasksSchema();
    let projects = providerFor(own)("projects");
    const provider = (id: string) => (id === "projects" ? projects : undefined);
    const first = compileFormula("Tasks.Budget", own, provider);
    expect(compileFormula("Tasks.Budget", own, provider)).toBe(first);
    projects = projects ? { ...projects } : projects;
    const again = compileFormula("Tasks.Budget", own, provider);
    expect(again).not.toBe(first);
    expect(again.ok).toBe(true);
    for (let i = 0; i < 200; i++) compileFormula(`${i}`, own, provider);
    expect(compileFormula("Tasks.Budget", own, provider)).not.toBe(again);
  });
});

describe("chains of formulas", () => {
  const formula = (key: string, name: string, src: string, v = 2): SchemaProperty => ({ key, name, type: T.any, computed: { kind: "formula", src, v } });
  const chainSchema = (n: number): ReturnType<typeof tasksSchema> =>
    tasksSchema(Array.from({ length: n }, (_, i) => formula(`p-f${i}-zz`, `F${i}`, i === n - 1 ? "Price" : `F${i + 1} + 1`)));

  it.each([
    { name: "a formula reading itself", extra: [formula("p-self-zz", "Self", "Self + 1")], owner: "p-self-zz", src: "Self + 1", want: "cycle 0-4: This formula refers to itself." },
    {
      name: "a cycle through another formula",
      extra: [formula("p-a-zz", "A", "B"), formula("p-b-zz", "B", "A")],
      owner: "p-a-zz",
      src: "B",
      want: 'cycle 0-1: "B" leads back to this formula — a cycle.',
    },
    { name: "a broken dependency", extra: [formula("p-a-zz", "A", "1 +")], owner: null, src: "A", want: 'dependency 0-1: "A" is broken: The formula ends too early.' },
    { name: "a newer dependency", extra: [formula("p-a-zz", "A", "1", 3)], owner: null, src: "A * 2", want: 'dependency 0-1: "A" needs a newer version of the app.' },
    { name: "a typed dependency", extra: [formula("p-a-zz", "A", "Title")], owner: null, src: "A.upper()", want: "ok text" },
  ])("$name", ({ extra, owner, src, want }) => {
    const s = tasksSchema(extra);
    const r = compileFormula(src, s, providerFor(s), owner ? { library: "tasks", key: owner } : null);
    const e = r.errors[0];
    expect(e ? `${e.code} ${e.from}-${e.to}: ${e.message}` : `ok ${typeName(r.type)}`).toBe(want);
  });

  it("takes a chain of 15 and refuses 16 as too deep", () => {
    const fifteen = chainSchema(15);
    const ok = compileFormula("F1 + 1", fifteen, providerFor(fifteen), { library: "tasks", key: "p-f0-zz" });
    expect(ok.errors).toEqual([]);
    expect(ok.checked?.dependencies).toHaveLength(14);
    const sixteen = chainSchema(16);
    const deep = compileFormula("F1 + 1", sixteen, providerFor(sixteen), { library: "tasks", key: "p-f0-zz" });
    expect(deep.errors[0]).toMatchObject({ code: "depth", message: '"F15" is more than 15 formulas deep.' });
  });
});

describe("resolving and printing", () => {
  it("resolves keys, then keys ignoring case, then names", () => {
    expect(resolveProperty(schema, " p-price-a1 ")).toMatchObject({ status: "ok", property: { name: "Price" } });
    expect(resolveProperty(schema, "P-PRICE-A1")).toMatchObject({ status: "ok", property: { name: "Price" } });
    expect(resolveProperty(schema, "due DATE")).toMatchObject({ status: "ok", property: { key: "p-note-a9" } });
    expect(resolveProperty(schema, "constructor")).toMatchObject({ status: "unknown" });
    expect(resolveProperty(schema, "__proto__")).toMatchObject({ status: "unknown" });
  });

  const dueTwice = tasksSchema([{ key: "p-due2-zz", name: "due", type: T.date }]);
  it.each([
    { src: "SUM(Price)", name: "sum(Price)", id: 'sum(p("p-price-a1"))' },
    { src: "not Done", name: "!Done", id: '!p("p-done-a4")' },
    { src: "(1).x", name: "(1).x", id: "(1).x" },
    { src: "Due", name: "Due", id: 'p("p-due-a5")' },
    { src: 'p("Due date")', name: 'p("Due date")', id: 'p("p-note-a9")' },
    { src: 'p("length") + 1', name: 'p("length") + 1', id: 'p("p-len-b1") + 1' },
    { src: "Tasks.p(\"first\")", name: 'Tasks.p("first")', id: 'p("p-project-a7").p("p-first-c1")' },
    { src: "Tasks.first()", name: "Tasks.first()", id: 'p("p-project-a7").first()' },
    { src: "Tasks.Budget", name: "Tasks.Budget", id: 'p("p-project-a7").p("p-budget-c2")' },
    { src: "a or b and c", name: "a || b && c", id: "a || b && c" },
    { src: "(1 - 2) - 3", name: "1 - 2 - 3", id: "1 - 2 - 3" },
    { src: "1 - (2 - 3)", name: "1 - (2 - 3)", id: "1 - (2 - 3)" },
    { src: "(a ? b : c) ? d : e", name: "(a ? b : c) ? d : e", id: "(a ? b : c) ? d : e" },
    { src: "-(-1)", name: "--1", id: "--1" },
    { src: "(1 + 2).round()", name: "(1 + 2).round()", id: "(1 + 2).round()" },
    { src: "Tags.map((t) => t + 'x')", name: 'Tags.map(t => t + "x")', id: 'p("p-tags-a6").map(t => t + "x")' },
    { src: "let Price = 2 in Price + p(\"Price\")", name: 'let Price = 2 in Price + p("Price")', id: 'let Price = 2 in Price + p("p-price-a1")' },
    { src: "1.5e21 + .5", name: "1.5e+21 + 0.5", id: "1.5e+21 + 0.5" },
  ])("$src", ({ src, name, id }) => {
    const r = compileFormula(src, schema, provider);
    expect(printFormula(r, "name")).toBe(name);
    expect(printFormula(r, "id")).toBe(id);
  });

  it("prints Due bare until a second property is called due; both then read back as ambiguous", () => {
    const r = compileFormula('p("p-due-a5") + 1', dueTwice, providerFor(dueTwice));
    expect(printFormula(r, "name")).toBe('p("Due") + 1');
    expect(compileFormula('p("Due") + 1', dueTwice, providerFor(dueTwice)).errors[0]).toMatchObject({ code: "ambiguous-prop" });
  });

  it("answers nothing for a formula that did not parse", () => {
    expect(printFormula(compileFormula("1 +", schema, provider), "name")).toBeNull();
  });
});
