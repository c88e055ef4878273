import { describe, expect, it } from "vitest";
import { type OptionSettings, mergeOptions } from "./definitionOptions";

const I = (n: number): string => "o:" + String(n).padStart(26, "0");
const side = (options: string[], extra: Partial<OptionSettings> = {}): OptionSettings => ({ options, ...extra });

describe("mergeOptions", () => {
  const base = side(["Todo", "Done", "Later"], { optionIds: { Todo: I(1), Done: I(2), Later: I(3) }, optionColors: { Todo: "red" } });
  it.each<[string, OptionSettings, OptionSettings, Partial<OptionSettings>]>([
    [
      "both renamed one option: mine's name, theirs' kept as a past name",
      side(["Open", "Done", "Later"], { optionIds: { Open: I(1), Done: I(2), Later: I(3) }, optionNames: { Open: ["Todo"] } }),
      side(["Pending", "Done", "Later"], { optionIds: { Pending: I(1), Done: I(2), Later: I(3) } }),
      { options: ["Open", "Done", "Later"], optionNames: { Open: ["Todo", "Pending"] } },
    ],
    [
      "mine deleted Later, theirs renamed it: it comes back under theirs' name",
      side(["Todo", "Done", "New"], { optionIds: { Todo: I(1), Done: I(2), New: I(4) } }),
      side(["Todo", "Done", "Someday"], { optionIds: { Todo: I(1), Done: I(2), Someday: I(3) } }),
      { options: ["Todo", "Done", "New", "Someday"], optionIds: { Todo: I(1), Done: I(2), New: I(4), Someday: I(3) } },
    ],
    [
      "each side deleted an option the other left alone: both go, their ids retired",
      side(["Todo", "Later", "A"], { optionIds: { Todo: I(1), Later: I(3), A: I(5) } }),
      side(["Todo", "Done", "B"], { optionIds: { Todo: I(1), Done: I(2), B: I(6) } }),
      { options: ["Todo", "A", "B"], retiredOptions: { [I(2)]: "Done", [I(3)]: "Later" } },
    ],
    [
      "mine's rename to a name theirs' new option claims gives way to the origin name",
      side(["Blocked", "Done", "Later"], { optionIds: { Blocked: I(1), Done: I(2), Later: I(3) } }),
      side(["Todo", "Done", "Later", "Blocked"], { optionIds: { Todo: I(1), Done: I(2), Later: I(3), Blocked: I(7) } }),
      { options: ["Todo", "Done", "Later", "Blocked"], optionIds: { Todo: I(1), Done: I(2), Later: I(3), Blocked: I(7) } },
    ],
    [
      "colours merge as scalars",
      side(["Todo", "Done", "Later", "X"], { optionIds: { Todo: I(1), Done: I(2), Later: I(3), X: I(8) }, optionColors: { Todo: "red", Done: "blue" } }),
      side(["Todo", "Done", "Later", "Y"], { optionIds: { Todo: I(1), Done: I(2), Later: I(3), Y: I(9) }, optionColors: { Todo: "green" } }),
      { optionColors: { Todo: "green", Done: "blue" } },
    ],
  ])("%s", (_name, mine, theirs, want) => {
    expect(mergeOptions(base, mine, theirs)).toMatchObject(want);
  });

  it("without ids, options descend from the base by name or past name", () => {
    const merged = mergeOptions(side(["Todo"]), side(["Open"], { optionNames: { Open: ["Todo"] } }), side(["todo", "Later"]));
    expect(merged.options).toEqual(["Open", "Later"]);
  });
});
