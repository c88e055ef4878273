// A service self-test bundle that passes and names what it was given.
/* global __TG_HELPER_ENV__ */
const { ops } = globalThis.__tgHelper.core;
const args = ops.op_helper_selftest_sync_args();
ops.op_helper_selftest_sync_passed(
  "shelf " + args.shelf + " against " + __TG_HELPER_ENV__.VITE_API_URL + " in " + args.dir +
    (args.signIn === null ? "" : " with sign-in"),
);
