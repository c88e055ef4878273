import { it } from "vitest";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { markdown } from "@codemirror/lang-markdown";
import { forceParsing } from "@codemirror/language";
import { readFileSync } from "node:fs";
import { noteEditorExtensions } from "../editor";
import { noteMarkdown } from "../editor/language";
import { livePreview } from "../editor/livePreview";
import { previewWidgets } from "../editor/previewWidgets";
import { history } from "@codemirror/commands";

const fixture = readFileSync("tests/window/editorPage/fixture.md", "utf8");
function longNote(kind: string): string {
  const prose = "The beds were turned in spring and the beans went in along the north fence where the light stays longest in the evening.";
  const body = fixture.slice(fixture.indexOf("# Field notes"));
  const parts: string[] = []; let words = 0;
  for (let i = 0; words < 100_000; i++) { const part = kind === "worst" && i % 4 === 3 ? body : `${prose} ${prose} ${prose}`; parts.push(part); words += part.split(/\s+/).length; }
  return parts.join("\n\n");
}
it("view costs", () => {
  const sets: [string, () => Extension][] = [
    ["bare", () => [markdown(), EditorView.lineWrapping]],
    ["lang", () => [noteMarkdown(), EditorView.lineWrapping]],
    ["lang+live", () => [noteMarkdown(), EditorView.lineWrapping, livePreview("live")]],
    ["lang+widgets", () => [noteMarkdown(), EditorView.lineWrapping, previewWidgets("live")]],
    ["lang+history", () => [noteMarkdown(), EditorView.lineWrapping, history()]],
    ["full", () => noteEditorExtensions({})],
  ];
  for (const kind of ["plain", "worst"]) {
    for (const [name, ext] of sets) {
      const view = new EditorView({ state: EditorState.create({ doc: longNote(kind), extensions: ext() }), parent: document.body });
      forceParsing(view, view.state.doc.length, 20000);
      let at = view.state.doc.lineAt(Math.floor(view.state.doc.length / 2)).to;
      view.dispatch({ selection: { anchor: at }, scrollIntoView: true });
      const t0 = performance.now();
      for (let i = 0; i < 100; i++) { view.dispatch({ changes: { from: at, insert: "a" }, selection: { anchor: at + 1 }, userEvent: "input.type" }); at++; }
      console.log(kind, name, ((performance.now() - t0) / 100).toFixed(2), "ms/key");
      view.destroy();
    }
  }
}, 300000);
