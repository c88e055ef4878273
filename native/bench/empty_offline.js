// The smallest passing self-test: an empty main module that hands over its sentence.
globalThis.__tgHelper.core.ops.op_helper_selftest_passed("empty");
