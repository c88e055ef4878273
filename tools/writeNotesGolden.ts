// Rewrites shared/src/notesApp/notesAgreement.golden.json from the notes app as it stands. Run
// it on purpose only, when a change to how notes land is meant: npx vite-node tools/writeNotesGolden.ts
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { goldenDigests } from "../shared/src/notesApp/golden.test-support";

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "shared", "src", "notesApp", "notesAgreement.golden.json");
const digests = await goldenDigests();
writeFileSync(out, JSON.stringify(digests, null, 2) + "\n");
process.stdout.write(`wrote ${Object.keys(digests).length} digests to ${out}\n`);
