// The service self-test's sign-in and sign-out checks inside the host, over a fake session object
// and fetch (no build of ours hands accounts to the real one). A well-behaved session passes
// both; each misbehaviour fails with its own sentence. One line a case.
import type { AuthAnswer, SessionAnswer } from "../../../src/helper/core";
import { kit } from "../../../src/helper/selftestKit";
import { signInChecks, signOutChecks, type SessionObject, type SignIn } from "../../../src/helper/selftestSignIn";

const tell = (line: string): void =>
  (globalThis as unknown as { __tgHelper: { core: { ops: { op_test_record(l: string): void } } } }).__tgHelper.core.ops.op_test_record(line);

const ACCOUNTS: SignIn = { password: "pw", plain: { email: "plain@example.com" }, owner: { email: "owner@example.com", recoveryCode: "RC-1" } };
const API = "https://api.example.com";

interface Quirks {
  tokenInBody?: boolean;
  extraChange?: boolean;
  loginAllowed?: boolean;
  afterSignOut?: number;
}

/** A session as the network script's, with the door answers of the service; quirks make it misbehave. */
function fakeSession(q: Quirks): { session: SessionObject; fetchFn: (url: string) => Promise<{ status: number }> } {
  let state: SessionAnswer["state"] = "signedOut";
  let seq = 0;
  const listeners: (() => void)[] = [];
  const move = (to: SessionAnswer["state"]): void => {
    state = to;
    seq++;
    for (const l of listeners) l();
    if (q.extraChange === true) for (const l of listeners) l();
  };
  const session: SessionObject = {
    state: () => ({ state, seq }),
    addEventListener: (_type, listener) => void listeners.push(listener),
    async signIn(email, password): Promise<AuthAnswer> {
      if (password !== ACCOUNTS.password) return { status: 401, body: { error: "invalid_credentials" } };
      if (email === ACCOUNTS.owner.email) return { status: 200, body: { twoFactorRequired: true, challenge: "ch-1" } };
      move("signedIn");
      return { status: 200, body: q.tokenInBody === true ? { email, sessionToken: "t" } : { email } };
    },
    async secondFactor(challenge, code): Promise<AuthAnswer> {
      if (challenge !== "ch-1" || code !== ACCOUNTS.owner.recoveryCode) return { status: 401, body: { error: "invalid_code" } };
      move("signedIn");
      return { status: 200, body: { email: ACCOUNTS.owner.email, vaults: [] } };
    },
    async signOut(): Promise<AuthAnswer> {
      move("signedOut");
      return { status: 200, body: { ok: true } };
    },
  };
  const fetchFn = async (url: string): Promise<{ status: number }> => {
    if (url.endsWith("/api/login") && q.loginAllowed !== true) throw new TypeError("fetch: " + url + " is one of the helper's own doors");
    return { status: state === "signedIn" ? 200 : (q.afterSignOut ?? 401) };
  };
  return { session, fetchFn };
}

const cases: { name: string; quirks: Quirks; fails?: string }[] = [
  { name: "a session that keeps the rules", quirks: {} },
  { name: "a token in the sign-in's body", quirks: { tokenInBody: true }, fails: "helper selftest-sync failed: the sign-in's answer holds a sessionToken" },
  { name: "two change events for one sign-in", quirks: { extraChange: true }, fails: "helper selftest-sync failed: after the plain sign-in: the session told 2 change(s), not 1" },
  { name: "a script's own login let through", quirks: { loginAllowed: true }, fails: "helper selftest-sync failed: a script's own fetch of /api/login was not refused ()" },
  { name: "a request after sign-out answered", quirks: { afterSignOut: 200 }, fails: "helper selftest-sync failed: a request after the sign-out answered 200, not 401" },
];

const { check } = kit("helper selftest-sync");
for (const c of cases) {
  const { session, fetchFn } = fakeSession(c.quirks);
  let got = "passed";
  try {
    await signInChecks(session, ACCOUNTS, API, fetchFn, check);
    await signOutChecks(session, API, "0ABCDEFGHJKMN", "dev-1", fetchFn, check);
  } catch (e) {
    got = e instanceof Error ? e.message : String(e);
  }
  const want = c.fails ?? "passed";
  tell(c.name + ": " + (got === want ? "as expected" : "got " + JSON.stringify(got) + ", wanted " + JSON.stringify(want)));
}
