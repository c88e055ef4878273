// The notes app's golden agreement cases inside the helper host (V8 10.2): each case's digest
// beside the one Node recorded, one line a case ("<name>: same" or what it gave instead).
// Bundled by esbuild into native/tests' helper_notes_golden_test.
import { caseDigest, goldenCases } from "../../../shared/src/notesApp/golden.test-support";
import golden from "../../../shared/src/notesApp/notesAgreement.golden.json";

const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_record(l: string): void } } } }).__tgHelper.core.ops.op_test_record(line);

const recorded = golden as Record<string, string>;
for (const c of goldenCases()) {
  try {
    const digest = await caseDigest(c);
    tell(digest === recorded[c.name] ? `${c.name}: same` : `${c.name}: gave ${digest}`);
  } catch (e) {
    tell(`${c.name}: threw ${e instanceof Error ? (e.stack ?? e.message) : String(e)}`);
  }
}
// The count closes the lines, so a case the table holds but the run left out is seen.
tell(`cases: ${goldenCases().length} of ${Object.keys(recorded).length}`);
