// A self-test bundle that hands over a sentence and then fails: the failure wins.
const { ops } = globalThis.__tgHelper.core;
ops.op_helper_selftest_passed("too early");
await null;
throw new Error("a check failed in " + ops.op_helper_selftest_dir());
