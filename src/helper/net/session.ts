// The session object `tgHelperSession`: signs in and out through the helper's session doors
// and tells "change" when the held session moved, without ever holding the session id.
import type { AuthAnswer, PlatformOps, SessionAnswer } from "../core";
import type { EventClasses } from "./events";

export type SessionOps = Pick<
  PlatformOps,
  | "op_helper_session_state"
  | "op_helper_sign_in"
  | "op_helper_second_factor"
  | "op_helper_sign_out"
  | "op_helper_provider_begin"
  | "op_helper_provider_redeem"
  | "op_helper_apple_begin"
  | "op_helper_apple_token"
>;

const textOrNull = (value: unknown) => (value === null || value === undefined ? null : String(value));

export function makeSession(ops: SessionOps, classes: Pick<EventClasses, "EventTarget" | "Event">) {
  const { EventTarget, Event } = classes;

  class HelperSession extends EventTarget {
    #seq: number;
    onchange: unknown = null;

    constructor() {
      super();
      this.#seq = ops.op_helper_session_state()?.seq ?? 0;
    }
    state(): SessionAnswer | null {
      return ops.op_helper_session_state();
    }
    // Tells a change of the held session not yet told.
    check(): void {
      const now = ops.op_helper_session_state();
      if (now === null || now.seq === this.#seq) return;
      this.#seq = now.seq;
      this.dispatchEvent(new Event("change"));
    }
    // A door's answer reaches its caller only after its change was told.
    async #told<T>(door: () => Promise<T>): Promise<T> {
      try {
        return await door();
      } finally {
        this.check();
      }
    }
    signIn(email: unknown, password: unknown, challenge?: unknown): Promise<AuthAnswer> {
      return this.#told(() => ops.op_helper_sign_in(String(email), String(password), textOrNull(challenge)));
    }
    secondFactor(challenge: unknown, code: unknown): Promise<AuthAnswer> {
      return this.#told(() => ops.op_helper_second_factor(String(challenge), String(code)));
    }
    providerRedeem(code: unknown): Promise<AuthAnswer> {
      return this.#told(() => ops.op_helper_provider_redeem(String(code)));
    }
    appleToken(idToken: unknown, code: unknown, name?: unknown): Promise<AuthAnswer> {
      return this.#told(() => ops.op_helper_apple_token(String(idToken), String(code), textOrNull(name)));
    }
    signOut(): Promise<AuthAnswer> {
      return this.#told(() => ops.op_helper_sign_out());
    }
    providerBegin(): string {
      return ops.op_helper_provider_begin();
    }
    appleBegin(): Promise<string> {
      return ops.op_helper_apple_begin();
    }
  }

  return new HelperSession();
}

export type HelperSession = ReturnType<typeof makeSession>;
