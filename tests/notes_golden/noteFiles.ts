// The note file codec's fixed table in the page's engine: dates with zones and the
// plain-or-quoted rules must read and write the same here as under Node.

import { READ_CASES, WRITE_CASES } from "../../shared/src/codec/noteFile.cases.test-support";
import { readNoteFile, writeNoteFile } from "../../shared/src/codec/noteFile";

export interface Check {
  name: string;
  ok: boolean;
  detail?: string;
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Each fixed case's outcome in this engine. */
export function noteFileChecks(): Check[] {
  const checks: Check[] = [];
  for (const c of READ_CASES) {
    const got = readNoteFile(c.text);
    let ok: boolean;
    if (c.refused !== undefined) ok = got.kind === "refused" && got.reason === c.refused[0] && (c.refused[1] === undefined || got.line === c.refused[1]);
    else
      ok =
        got.kind === "document" &&
        same(got.properties, c.properties ?? {}) &&
        got.body === (c.body ?? "") &&
        same(got.malformed.map((m) => [m.reason, m.raw, m.line]), c.malformed ?? []);
    checks.push({ name: "note file read: " + c.name, ok, detail: JSON.stringify(got) });
  }
  for (const c of WRITE_CASES) {
    const text = writeNoteFile(c.body, c.properties, c.definition ?? null, c.malformed ?? []);
    checks.push({ name: "note file write: " + c.name, ok: text === c.text, detail: JSON.stringify(text) });
  }
  return checks;
}
