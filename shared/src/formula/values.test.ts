import { describe, expect, it } from "vitest";
import { recordProperty, type RowRecord } from "./values";

describe("a row's property values", () => {
  const withProps = (properties: unknown): RowRecord => ({ id: "n1", properties } as RowRecord);
  const own = JSON.parse('{"__proto__": 3, "constructor": "c", "p-a": 1, "p-none": null}') as Record<string, unknown>;
  const cases: { name: string; record: RowRecord; key: string; exp: unknown }[] = [
    { name: "an own value", record: withProps({ "p-a": 1 }), key: "p-a", exp: 1 },
    { name: "a value held as null", record: withProps(own), key: "p-none", exp: null },
    { name: "a key the map lacks", record: withProps({ "p-a": 1 }), key: "p-b", exp: undefined },
    { name: "an inherited member is absent", record: withProps({}), key: "constructor", exp: undefined },
    { name: "the prototype's name is absent", record: withProps({}), key: "__proto__", exp: undefined },
    { name: "own members under inherited names", record: withProps(own), key: "constructor", exp: "c" },
    { name: "an own __proto__ member", record: withProps(own), key: "__proto__", exp: 3 },
    { name: "a map without a prototype", record: withProps(Object.assign(Object.create(null) as object, { "p-a": 2 })), key: "p-a", exp: 2 },
    { name: "no property map", record: { id: "n1" }, key: "p-a", exp: undefined },
    { name: "a property map that is not a map", record: withProps("p-a"), key: "0", exp: undefined },
    { name: "an inherited property map", record: Object.create({ properties: { "p-a": 1 } }) as RowRecord, key: "p-a", exp: undefined },
  ];
  for (const c of cases) it(c.name, () => expect(recordProperty(c.record, c.key)).toBe(c.exp));
});
