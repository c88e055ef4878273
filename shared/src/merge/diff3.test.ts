import { describe, expect, it } from "vitest";
import { mergeText } from "../engine/textMerge";
import { merge3 } from "./diff3";

interface Case {
  name: string;
  base: string;
  mine: string;
  theirs: string;
  content: string;
  overlap: boolean;
}

const cases: Case[] = [
  {
    name: "mine equals theirs: mine",
    base: "a\nb\n",
    mine: "a\nB\n",
    theirs: "a\nB\n",
    content: "a\nB\n",
    overlap: false,
  },
  { name: "mine kept the base: theirs", base: "a\n", mine: "a\n", theirs: "b\n", content: "b\n", overlap: false },
  { name: "theirs kept the base: mine", base: "a\n", mine: "b", theirs: "a\n", content: "b", overlap: false },
  {
    name: "different lines added at different places are both kept",
    base: "a\nb\nc\nd\ne\n",
    mine: "a\nM\nb\nc\nd\ne\n",
    theirs: "a\nb\nc\nd\nT\ne\n",
    content: "a\nM\nb\nc\nd\nT\ne\n",
    overlap: false,
  },
  {
    name: "the same line inserted at the same place stands once",
    base: "a\nb\nc\n",
    mine: "a\nX\nb\nc\n",
    theirs: "a\nX\nb\nc\nd\n",
    content: "a\nX\nb\nc\nd\n",
    overlap: false,
  },
  {
    name: "neighbouring lines changed by each side are both kept",
    base: "a\nb\nc\n",
    mine: "A\nb\nc\n",
    theirs: "a\nB\nc\n",
    content: "A\nB\nc\n",
    overlap: false,
  },
  {
    name: "one line, different words changed: combined",
    base: "x\nthe quick brown fox jumps\ny\n",
    mine: "x\nthe slow brown fox jumps\ny\n",
    theirs: "x\nthe quick brown fox leaps\ny\n",
    content: "x\nthe slow brown fox leaps\ny\n",
    overlap: false,
  },
  {
    name: "one line, the same word changed: mine kept with overlap",
    base: "x\nthe quick brown fox\ny\n",
    mine: "x\nthe slow brown fox\ny\n",
    theirs: "x\nthe fast brown fox\ny\n",
    content: "x\nthe slow brown fox\ny\n",
    overlap: true,
  },
  {
    name: "both fill the same empty task on its line: theirs' words, then mine's",
    base: "# list\n- [ ]\n",
    mine: "# list\n- [ ] buy milk\n",
    theirs: "# list\n- [ ] call mom\n",
    content: "# list\n- [ ] call mom buy milk\n",
    overlap: false,
  },
  {
    name: "both fill the same empty task, mine adds lines under it",
    base: "# list\n- [ ]\n",
    mine: "# list\n- [ ] buy milk\n- [ ] eggs\n",
    theirs: "# list\n- [ ] call mom\n",
    content: "# list\n- [ ] call mom\n- [ ] buy milk\n- [ ] eggs\n",
    overlap: false,
  },
  {
    name: "both fill the same empty task, theirs adds lines under it: pairing fills the item first",
    base: "top\n- [ ]\n",
    mine: "top\n- [ ] m1\n",
    theirs: "top\n- [ ] t1\nt2\nt3\n",
    content: "top\n- [ ] t1 m1\nt2\nt3\n",
    overlap: false,
  },
  {
    name: "a theirs piece that gives back none of a faulty line is not given up",
    base: "c\nd\n",
    mine: "d\nc\n",
    theirs: "a\na\nc\nd\nc\nb\n",
    content: "d\nc\n",
    overlap: true,
  },
  {
    name: "both fill the same empty numbered item: both items kept",
    base: "1.\n",
    mine: "1. milk\n",
    theirs: "1. eggs\n",
    content: "1. eggs\n1. milk\n",
    overlap: false,
  },
  { name: "single lines without breaks: mine with overlap", base: "a", mine: "b", theirs: "c", content: "b", overlap: true },
  {
    name: "a one-line text never becomes several lines",
    base: "",
    mine: "a",
    theirs: "b",
    content: "a",
    overlap: true,
  },
  {
    name: "CR LF only: the last line compares with CR LF and the text keeps CR LF",
    base: "a\r\nb\r\nc",
    mine: "a\r\nB\r\nc",
    theirs: "a\r\nb\r\nc\r\nd",
    content: "a\r\nB\r\nc\r\nd",
    overlap: false,
  },
  {
    name: "mine removes the final break, theirs changes another line: no final break",
    base: "a\nb\nc\n",
    mine: "a\nb\nc",
    theirs: "A\nb\nc\n",
    content: "A\nb\nc",
    overlap: false,
  },
  {
    name: "theirs removes the final break, mine changes another line: no final break",
    base: "a\nb\n",
    mine: "A\nb\n",
    theirs: "a\nb",
    content: "A\nb",
    overlap: false,
  },
  {
    name: "both add a last line without a break",
    base: "a\n",
    mine: "a\nm",
    theirs: "a\nt",
    content: "a\nt\nm",
    overlap: false,
  },
  {
    name: "a conflict on the last line lets mine decide the final break",
    base: "x\nb",
    mine: "x\nM",
    theirs: "x\nT\n",
    content: "x\nM",
    overlap: true,
  },
  {
    name: "mine empties the text while theirs edits it: mine with overlap",
    base: "a\nb\n",
    mine: "",
    theirs: "a\nB\n",
    content: "",
    overlap: true,
  },
  {
    name: "a line mine moves and theirs edits stands once, where mine put it",
    base: "one line\ntwo line\nthree line\nfour line\n",
    mine: "two line\nthree line\none line\nfour line\n",
    theirs: "one line edited\ntwo line\nthree line\nfour line\n",
    content: "two line\nthree line\none line\nfour line\n",
    overlap: true,
  },
];

describe("merge3", () => {
  it.each(cases)("$name", ({ base, mine, theirs, content, overlap }) => {
    expect(merge3(base, mine, theirs)).toEqual({ content, overlap });
    expect(mergeText(base, mine, theirs)).toEqual({ content, overlap });
  });
});
