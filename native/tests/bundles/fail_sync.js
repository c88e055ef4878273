// A service self-test bundle that ends without handing over a sentence.
const { ops } = globalThis.__tgHelper.core;
ops.op_helper_selftest_sync_args();
