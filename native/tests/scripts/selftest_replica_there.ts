// The offline self-test over a work folder that already holds its replica file: the file is
// made first, then the script runs and must refuse to start from it.
import { helperSqlite } from "../../../src/lib/engine/sqlite/helperSqlite";

const ops = (globalThis as unknown as { __tgHelper: { core: { ops: { op_helper_selftest_dir(): string } } } }).__tgHelper.core.ops;
const sqlite = helperSqlite();
const port = sqlite.open(ops.op_helper_selftest_dir() + "/replica.db");
port.exec("CREATE TABLE earlier (x)");
port.close();
await import("../../../src/helper/selftest");
