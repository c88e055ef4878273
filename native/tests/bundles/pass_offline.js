// A self-test bundle that passes and names the work folder it was given.
const { ops } = globalThis.__tgHelper.core;
await new Promise((resolve) => setTimeout(resolve, 1));
ops.op_helper_selftest_passed("ran in " + ops.op_helper_selftest_dir());
