// Crafted inputs of the three-way merge, shared by its tests and its benchmark.

// Short lines repeated all over a note make the repair rounds force groups that span the
// whole note, and every such run is merged again inside itself: 40, 36 and 43 lines of "a",
// "b", "c" and empty lines ("." below), the unit repeated between separator lines.
const UNIT = {
  base: ".bbcaaabb.a.c.ba.bc.cacabccbccabbb.bca..",
  mine: ".caccabbc.c...bcaabaaabb..acb.cc..ab",
  theirs: "cabcbcbccac.ac.baaabbcc.bbbab..cc..aacbac..",
};

/** The unit `times` over, with a separator line between repeats. */
export function repeatedUnit(times: number): { base: string; mine: string; theirs: string } {
  const text = (unit: string): string =>
    Array.from({ length: times }, () => [...unit].map((c) => (c === "." ? "\n" : `${c}\n`)).join("")).join("----\n");
  return { base: text(UNIT.base), mine: text(UNIT.mine), theirs: text(UNIT.theirs) };
}
