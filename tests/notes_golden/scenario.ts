// The notes app's golden agreement cases and the note file codec's fixed table in the real main
// window (the page's engine): each
// case's digest beside the one Node recorded. Run by a test build of the program; it reports
// through the test command `e2e_report` and the program exits when it is done.

import { caseDigest, goldenCases } from "../../shared/src/notesApp/golden.test-support";
import golden from "../../shared/src/notesApp/notesAgreement.golden.json";
import { noteFileChecks } from "./noteFiles";

type Bridge = { invoke(command: string, args: unknown): Promise<unknown> };
const bridge = (globalThis as { __TG_INTERNALS__?: Bridge }).__TG_INTERNALS__ as Bridge;

async function scenario(): Promise<void> {
  const recorded = golden as Record<string, string>;
  const checks: { name: string; ok: boolean; detail?: string }[] = [];
  for (const c of goldenCases()) {
    try {
      const digest = await caseDigest(c);
      checks.push({ name: c.name, ok: digest === recorded[c.name], detail: digest });
    } catch (e) {
      checks.push({ name: c.name, ok: false, detail: e instanceof Error ? (e.stack ?? e.message) : String(e) });
    }
  }
  try {
    checks.push(...noteFileChecks());
  } catch (e) {
    checks.push({ name: "note file cases", ok: false, detail: e instanceof Error ? (e.stack ?? e.message) : String(e) });
  }
  await bridge.invoke("e2e_report", { done: true, checks });
}

void scenario();
