// Saving a text as a file: in the desktop shell the save dialog opens at the folder the last
// save went to, a canceled dialog writes nothing, and the write goes to exactly the path the
// dialog answered; in a plain browser the text is downloaded.

import { describe, expect, test } from "vitest";
import { SAVE_DIR_KEY, saveTextAsFile, type SaveFilePorts } from "./saveFile";

function ports(answer: string | null, stored: Record<string, string> = {}): SaveFilePorts & { calls: [string, unknown][]; downloads: string[][]; stored: Record<string, string> } {
  const calls: [string, unknown][] = [];
  const downloads: string[][] = [];
  return {
    desktop: true,
    calls,
    downloads,
    stored,
    invoke: async <T>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      return (command === "plugin:dialog|save" ? answer : null) as T;
    },
    storage: { getItem: (k) => stored[k] ?? null, setItem: (k, v) => void (stored[k] = v) },
    download: (name, text) => void downloads.push([name, text]),
  };
}

describe("saving a text as a file", () => {
  test("the dialog opens at the last folder; the write takes exactly the answered path; the folder is remembered", async () => {
    const p = ports("/home/ann/Notes/Plan.md", { [SAVE_DIR_KEY]: "/home/ann/Old" });
    expect(await saveTextAsFile(p, "Plan.md", "words")).toBe("saved");
    expect(p.calls).toEqual([
      ["plugin:dialog|save", { options: { title: "Save as", defaultPath: "/home/ann/Old/Plan.md", filters: [{ name: "Markdown", extensions: ["md"] }], canCreateDirectories: true } }],
      ["plugin:fs|write_file", { path: "/home/ann/Notes/Plan.md", text: "words" }],
    ]);
    expect(p.stored[SAVE_DIR_KEY]).toBe("/home/ann/Notes");
  });

  test("a canceled dialog writes nothing; a refused write is the caller's failure", async () => {
    const canceled = ports(null);
    expect(await saveTextAsFile(canceled, "Plan.md", "words")).toBe("canceled");
    expect(canceled.calls.map(([c]) => c)).toEqual(["plugin:dialog|save"]);
    const refused = ports("/tmp/x.md");
    refused.invoke = async <T>(command: string) => {
      if (command === "plugin:fs|write_file") throw new Error("not a path the person chose");
      return "/tmp/x.md" as T;
    };
    await expect(saveTextAsFile(refused, "x.md", "w")).rejects.toThrow("not a path the person chose");
  });

  test("in a plain browser the text is downloaded", async () => {
    const p = { ...ports(null), desktop: false };
    expect(await saveTextAsFile(p, "Plan.md", "words")).toBe("saved");
    expect(p.downloads).toEqual([["Plan.md", "words"]]);
    expect(p.calls).toEqual([]);
  });
});
