// The service self-test's sign-in and sign-out checks, over the session object the network
// script gives (`tgHelperSession`). They run only when the runner hands over accounts; each step
// checks the session's state, the door's status and how many "change" events were told.
import type { AuthAnswer, SessionAnswer } from "./core";
import type { Kit } from "./selftestKit";

export interface Account {
  email: string;
  recoveryCode?: string;
}

export interface SignIn {
  password: string;
  plain: Account;
  owner: Account;
}

export interface SessionObject {
  state(): SessionAnswer | null;
  signIn(email: string, password: string): Promise<AuthAnswer>;
  secondFactor(challenge: string, code: string): Promise<AuthAnswer>;
  signOut(): Promise<AuthAnswer>;
  addEventListener(type: "change", listener: () => void): void;
}

type Fetch = (url: string, init?: { method?: string; headers?: Record<string, string> }) => Promise<{ status: number }>;

const field = (body: unknown, name: string): unknown =>
  typeof body === "object" && body !== null && Object.prototype.hasOwnProperty.call(body, name) ? (body as Record<string, unknown>)[name] : undefined;

function watch(session: SessionObject, check: Kit["check"]) {
  let told = 0;
  session.addEventListener("change", () => void (told += 1));
  return (state: SessionAnswer["state"], changes: number, step: string): void => {
    const now = session.state()?.state;
    check(now === state, step + ": the session is " + String(now) + ", not " + state);
    check(told === changes, step + ": the session told " + told + " change(s), not " + changes);
  };
}

/** Sign-in with a wrong password, the plain account in and out, a script's own login refused, the owner through two-factor. */
export async function signInChecks(session: SessionObject, accounts: SignIn, api: string, fetchFn: Fetch, check: Kit["check"]): Promise<void> {
  const expect = watch(session, check);
  expect("signedOut", 0, "before signing in");
  const wrong = await session.signIn(accounts.plain.email, accounts.password + " but wrong");
  check(wrong.status === 401 && field(wrong.body, "error") === "invalid_credentials", "a wrong password answered " + wrong.status + " " + JSON.stringify(wrong.body));
  expect("signedOut", 0, "after a wrong password");
  const plain = await session.signIn(accounts.plain.email, accounts.password);
  check(plain.status === 200 && field(plain.body, "email") === accounts.plain.email, "the plain account's sign-in answered " + plain.status + " " + JSON.stringify(plain.body));
  check(field(plain.body, "sessionToken") === undefined, "the sign-in's answer holds a sessionToken");
  expect("signedIn", 1, "after the plain sign-in");
  const out = await session.signOut();
  check(out.status === 200 && field(out.body, "ok") === true, "the sign-out answered " + out.status + " " + JSON.stringify(out.body));
  expect("signedOut", 2, "after the sign-out");
  let refused = "";
  try {
    await fetchFn(api + "/api/login", { method: "POST" });
  } catch (e) {
    refused = e instanceof Error ? e.message : String(e);
  }
  check(refused.includes("the helper's own"), "a script's own fetch of /api/login was not refused (" + refused + ")");
  const first = await session.signIn(accounts.owner.email, accounts.password);
  const challenge = field(first.body, "challenge");
  check(first.status === 200 && field(first.body, "twoFactorRequired") === true && typeof challenge === "string", "the owner's sign-in answered " + first.status + " " + JSON.stringify(first.body));
  expect("signedOut", 2, "before the second factor");
  const second = await session.secondFactor(challenge as string, accounts.owner.recoveryCode ?? "");
  check(second.status === 200 && field(second.body, "email") === accounts.owner.email && Array.isArray(field(second.body, "vaults")), "the second factor answered " + second.status + " " + JSON.stringify(second.body));
  expect("signedIn", 3, "after the second factor");
}

/** Sign-out answers 200 with ok true, and the next request of the shelf's routes is refused. */
export async function signOutChecks(session: SessionObject, api: string, shelf: string, device: string, fetchFn: Fetch, check: Kit["check"]): Promise<void> {
  const out = await session.signOut();
  check(out.status === 200 && field(out.body, "ok") === true, "the sign-out answered " + out.status + " " + JSON.stringify(out.body));
  check(session.state()?.state === "signedOut", "after the sign-out the session is " + String(session.state()?.state));
  const next = await fetchFn(api + "/api/shelf/socket?device=" + encodeURIComponent(device), { headers: { "x-shelf-id": shelf } });
  check(next.status === 401, "a request after the sign-out answered " + next.status + ", not 401");
  check(session.state()?.state === "signedOut", "after the refused request the session is " + String(session.state()?.state));
}
