// Signing in, signing up and resetting a password. Every path that ends signed in goes through
// `finishSignIn`: keep the session, let other tabs of a previous account save, write the person,
// keep the list and profile, and choose the shelf to open.

import type { AccountState } from "./state";
import { wordOf } from "./state";
import type { AccountPorts, DoorAnswer, SecondFactorAsked, ServiceRefusal, SignInAnswer, SignInReason, SignInRefusal, SignedIn } from "./types";

export const EMAIL_MAX = 254;
export const PASSWORD_MAX = 256;
export const DISPLAY_NAME_MAX = 72;
export const SECOND_FACTOR_MAX = 100;
/// The terms version a sign-up accepts.
export const TERMS_VERSION = "0";

export const ok = (answer: DoorAnswer): boolean => answer.status >= 200 && answer.status < 300;

/// The sign-in reason of an answer that did not sign in.
export function signInReason(status: number, word: string | undefined): SignInReason {
  if (word === "challenge_required" || word === "challenge_failed") return "challenge";
  if (word === "challenge_unavailable") return "challenge_unavailable";
  if (status === 0) return "network";
  if (status === 400 || status === 401 || status === 403) return "credentials";
  if (status === 429) return "rate";
  return "server";
}

export function serviceRefusal(answer: DoorAnswer): ServiceRefusal {
  const code = wordOf(answer);
  return {
    status: "refused",
    ...(code === undefined ? {} : { code }),
    ...(answer.status === 0 ? {} : { httpStatus: answer.status }),
  };
}

function signInRefusal(answer: DoorAnswer): SignInRefusal {
  const code = wordOf(answer);
  return {
    status: "refused",
    reason: signInReason(answer.status, code),
    ...(code === undefined ? {} : { code }),
    ...(answer.status === 0 ? {} : { httpStatus: answer.status }),
  };
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export class SignIns {
  constructor(
    private readonly ports: AccountPorts,
    private readonly state: AccountState,
  ) {}

  /// Ends any path that signed in: the answer's body holds the person, list and profile.
  async finishSignIn(body: Readonly<Record<string, unknown>>, keepToken = true): Promise<SignedIn | SignInRefusal> {
    const uid = body.userId;
    if (typeof uid !== "string" || uid === "") return { status: "refused", reason: "session" };
    const before = this.ports.scope.userId();
    if (before !== null && before !== uid) {
      // The tabs of the account signed in before save what they hold before the switch.
      const saved = await this.ports.saveTabs(null, true);
      if (!saved) this.ports.log("[auth] a tab of the previous account had not saved when another account signed in");
    }
    if (keepToken) this.ports.keepSession(body);
    this.state.keepListing(uid, body);
    const shelves = this.state.shelves(uid) ?? [];
    const shelfId = this.state.pick(shelves, uid);
    if (before !== uid) this.state.forgetOpen();
    this.ports.scope.signIn(uid, shelfId);
    this.state.changed.tell();
    return { status: "signed-in", shelfId };
  }

  /// A door's answer that signs in or asks for a second factor.
  private async signedInOrAsked(answer: DoorAnswer): Promise<SignInAnswer> {
    if (!ok(answer)) return signInRefusal(answer);
    if (answer.body.twoFactorRequired === true && typeof answer.body.challenge === "string") {
      const asked: SecondFactorAsked = {
        status: "second-factor",
        challenge: answer.body.challenge,
        expiresAt: typeof answer.body.expiresAt === "number" ? answer.body.expiresAt : null,
      };
      return asked;
    }
    return this.finishSignIn(answer.body);
  }

  async signIn(args: { email?: unknown; password?: unknown; challenge?: unknown }): Promise<SignInAnswer> {
    const email = text(args.email).trim();
    const password = text(args.password);
    if (email === "" || password === "" || email.length > EMAIL_MAX || password.length > PASSWORD_MAX) return { status: "refused", reason: "credentials" };
    const challenge = typeof args.challenge === "string" ? args.challenge : undefined;
    return this.signedInOrAsked(await this.ports.door("login", { email, password, challenge }));
  }

  async verifySecondFactor(args: { challenge?: unknown; code?: unknown }): Promise<SignedIn | SecondFactorAsked | ServiceRefusal> {
    const code = text(args.code).trim();
    if (code === "" || code.length > SECOND_FACTOR_MAX) return { status: "refused", code: "invalid_two_factor_code" };
    const answer = await this.ports.door("loginTwoFactor", { challenge: text(args.challenge), code });
    if (!ok(answer)) return serviceRefusal(answer);
    const signed = await this.finishSignIn(answer.body);
    return signed.status === "signed-in" ? signed : { status: "refused", code: "session" };
  }

  /// Takes the session the page already holds: the list door answers with the account.
  async adoptPageLoadSession(): Promise<SignedIn | SignInRefusal | ServiceRefusal> {
    const answer = await this.ports.door("shelves");
    if (answer.status === 401 || answer.status === 403) return { status: "refused", reason: "session" };
    if (!ok(answer)) return serviceRefusal(answer);
    return this.finishSignIn(answer.body, false);
  }

  /// A provider's redeem answer: signed in, a second factor, or a refusal by the flow's word.
  async redeemed(answer: DoorAnswer): Promise<SignInAnswer> {
    if (answer.status === 0) return { status: "refused", reason: "provider_unavailable" };
    if (!ok(answer)) {
      const word = wordOf(answer);
      if (word === undefined && (answer.status === 401 || answer.status === 403)) return { status: "refused", reason: "server_error", httpStatus: answer.status };
      return { status: "refused", reason: word ?? "server_error", httpStatus: answer.status };
    }
    return this.signedInOrAsked(answer);
  }

  async finishProviderSignup(args: { displayName?: unknown }): Promise<SignedIn | ServiceRefusal | SignInRefusal> {
    const displayName = text(args.displayName).trim();
    if (displayName === "" || displayName.length > DISPLAY_NAME_MAX) return { status: "refused", code: "invalid_name" };
    const answer = await this.ports.door("oauthFinish", { displayName });
    return ok(answer) ? this.finishSignIn(answer.body) : serviceRefusal(answer);
  }

  async requestSignup(args: { email?: unknown; challenge?: unknown }): Promise<{ status: "sent" } | ServiceRefusal> {
    const email = text(args.email).trim();
    if (email === "" || email.length > EMAIL_MAX) return { status: "refused", code: "invalid_email" };
    const answer = await this.ports.door("signup", { email, challenge: text(args.challenge) });
    return ok(answer) ? { status: "sent" } : serviceRefusal(answer);
  }

  async confirmMailCode(args: { purpose?: unknown; email?: unknown; code?: unknown; attemptId?: unknown }): Promise<{ status: "confirmed"; token: string } | ServiceRefusal> {
    const door = args.purpose === "signup" ? "signupVerify" : args.purpose === "reset" ? "resetVerify" : undefined;
    const code = text(args.code);
    if (door === undefined || !/^[0-9]{6}$/.test(code)) return { status: "refused", code: "invalid_code" };
    const answer = await this.ports.door(door, { email: text(args.email).trim(), code, attemptId: text(args.attemptId) });
    if (!ok(answer)) return serviceRefusal(answer);
    const token = answer.body.token;
    return typeof token === "string" && token !== "" ? { status: "confirmed", token } : { status: "refused", code: "invalid_verification" };
  }

  async completeSignup(args: { token?: unknown; displayName?: unknown; password?: unknown; acceptedTerms?: unknown; attemptId?: unknown }): Promise<SignedIn | ServiceRefusal | SignInRefusal> {
    if (args.acceptedTerms !== true) return { status: "refused", code: "terms_required" };
    const displayName = text(args.displayName).trim();
    if (displayName === "" || displayName.length > DISPLAY_NAME_MAX) return { status: "refused", code: "invalid_name" };
    const password = text(args.password);
    if (password.length < 8 || password.length > PASSWORD_MAX) return { status: "refused", code: "invalid_password" };
    const answer = await this.ports.door("signupComplete", {
      token: text(args.token),
      displayName,
      password,
      acceptedTerms: true,
      termsVersion: TERMS_VERSION,
      attemptId: text(args.attemptId),
    });
    return ok(answer) ? this.finishSignIn(answer.body) : serviceRefusal(answer);
  }

  async requestPasswordReset(args: { email?: unknown; challenge?: unknown }): Promise<{ status: "sent" } | ServiceRefusal> {
    const email = text(args.email).trim();
    if (email === "" || email.length > EMAIL_MAX) return { status: "refused", code: "invalid_email" };
    const answer = await this.ports.door("reset", { email, challenge: text(args.challenge) });
    return ok(answer) ? { status: "sent" } : serviceRefusal(answer);
  }

  async resetPassword(args: { token?: unknown; password?: unknown }): Promise<{ status: "done" } | ServiceRefusal> {
    const password = text(args.password);
    if (password.length < 8 || password.length > PASSWORD_MAX) return { status: "refused", code: "invalid_password" };
    const answer = await this.ports.door("resetComplete", { token: text(args.token), password });
    return ok(answer) ? { status: "done" } : serviceRefusal(answer);
  }
}
