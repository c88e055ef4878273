// @vitest-environment jsdom
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { parsed } from "./parsed.test-support";
import { describe, expect, it } from "vitest";
import { noteEditorExtensions } from "./index";
import { loadMath } from "./math";
import { calloutTitle, readCallout } from "./previewWidgets";

describe("callouts", () => {
  it.each([
    ["> [!warning-sign]- Careful now\n> body", { type: "warning-sign", title: "Careful now", foldable: true, open: false }],
    ["> [!FAQ]", { type: "faq", title: "Faq", foldable: false, open: true }],
    ["> [!warning-sign]+", { type: "warning-sign", title: "Warning sign", foldable: true, open: true }],
  ])("reads %j", (text, expected) => {
    expect(readCallout(text)).toMatchObject(expected);
  });
  it("is no callout without its marker", () => {
    expect(readCallout("> just a quote")).toBeNull();
    expect(calloutTitle("a-b", "  ")).toBe("A b");
  });
});

describe("the editor in a page", () => {
  function mount(doc: string, caret: number, options: Parameters<typeof noteEditorExtensions>[0] = {}): EditorView {
    const parent = document.createElement("div");
    document.body.appendChild(parent);
    return new EditorView({ state: parsed(EditorState.create({ doc, selection: EditorSelection.cursor(caret), extensions: noteEditorExtensions(options) })), parent });
  }

  it("draws task boxes off the caret's line and toggles the text when one is clicked", () => {
    const view = mount("- [ ] a\n- [x] b\n", 16);
    const boxes = view.dom.querySelectorAll<HTMLInputElement>("input.cm-task-box");
    expect(boxes.length).toBe(2);
    boxes[0]?.click();
    expect(view.state.doc.toString()).toBe("- [x] a\n- [x] b\n");
    view.destroy();
  });

  it("toggles a box's own text after words were typed before it on another line", () => {
    const view = mount("Intro\n\n- [ ] a\n- [ ] b\n", 0);
    view.dispatch({ changes: { from: 0, insert: "Longer " }, selection: { anchor: 7 } });
    view.dispatch({ changes: { from: 20, insert: "words " }, selection: { anchor: 5 } });
    const boxes = view.dom.querySelectorAll<HTMLInputElement>("input.cm-task-box");
    expect(boxes.length).toBe(2);
    boxes[1]?.click();
    expect(view.state.doc.toString()).toBe("Longer Intro\n\n- [ ] words a\n- [x] b\n");
    view.destroy();
  });

  it("draws no rule or heading inside the front matter", () => {
    const view = mount("---\ntitle: Plan\ntags:\n  - a\n---\n# Head\n\n***\n", 0, { preview: true });
    expect(view.dom.querySelectorAll(".cm-rule").length).toBe(1);
    expect(Array.from(view.dom.querySelectorAll(".cm-heading"), (line) => line.textContent)).toEqual(["Head"]);
    expect(Array.from(view.dom.querySelectorAll(".cm-yaml-fence"), (line) => line.textContent)).toEqual(["---", "---"]);
    view.destroy();
  });

  it("is read-only in reading view and draws math and a callout", async () => {
    const view = mount("$x^2$ and\n\n> [!note] Title\n> body\n", 0, { preview: true });
    await loadMath(); // the formula is drawn in place once KaTeX has arrived
    expect(view.state.readOnly).toBe(true);
    expect(view.dom.classList.contains("cm-preview-mode")).toBe(true);
    expect(view.dom.querySelector(".cm-math-inline .katex")).not.toBeNull();
    expect(view.dom.querySelector(".cm-callout-title")?.textContent).toBe("Title");
    view.destroy();
  });
});

describe("typewriter mode and the front matter", () => {
  it("marks the sentence around the caret", async () => {
    const { sentenceAround } = await import("./extras");
    const text = "One here. Two there! Three";
    expect(text.slice(...Object.values(sentenceAround(text, 12)) as [number, number])).toBe("Two there!");
    expect(text.slice(...Object.values(sentenceAround(text, 0)) as [number, number])).toBe("One here.");
  });
});
