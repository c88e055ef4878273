// The table of disk steps and their answers on the shell's disk twin over real folders.

import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";
import { expect, test } from "vitest";
import { DiskShell } from "./diskShell.test-support";
import { runStepCase, STEP_CASES } from "./stepTable.test-support";

test.each(STEP_CASES)("$name", async (c) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tg-steps-"));
  try {
    fs.mkdirSync(path.join(root, "Shelf"));
    const port = new DiskShell(root, "S1");
    expect(await runStepCase({ port, folder: "Shelf", dir: path.join(root, "Shelf") }, c)).toEqual([]);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
