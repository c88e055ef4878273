// Google or Apple sign-in on the desktop: the system browser opens the provider's start address
// and hands a sign-in link back to the program, which arrives as the "sign-in-answer" event.
// One flow at a time:
//
//   idle --start--> listening --sign_in_ready--> armed (10-minute timer) --open_external--> waiting
//   waiting --answer with code--> redeeming --> signed in / second factor / refused
//   waiting --answer with error--> refused (the word)
//   waiting --timer or cancel--> canceled
//   any step that fails to listen, claim or open --> refused "provider_unavailable"

import { providerStartPath } from "../../lib/account/routes";
import type { SignIns } from "./signIn";
import type { AccountPorts, SignInAnswer } from "./types";

export const PROVIDER_WAIT_MS = 10 * 60 * 1000;
export const ANSWER_EVENT = "sign-in-answer";

export type Provider = "google" | "apple";
export type ProviderAnswer = SignInAnswer | { status: "canceled" };

export function base64url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/// A PKCE pair: 32 random bytes as the verifier, the SHA-256 of its text as the challenge.
export async function pkcePair(ports: Pick<AccountPorts, "random" | "sha256">): Promise<{ verifier: string; challenge: string }> {
  const verifier = base64url(ports.random(32));
  return { verifier, challenge: base64url(await ports.sha256(verifier)) };
}

const CODE_SHAPE = /^[A-Za-z0-9_-]{43}$/;
const ERROR_SHAPE = /^[a-z_]{1,64}$/;

/// Reads a handed-back link: a code or an error word, or nothing when the link is not one of
/// ours (another host, another path) or carries nothing usable.
export function readAnswerLink(link: unknown, appOrigin: string): { code: string } | { error: string } | "not-ours" | "nothing" {
  if (typeof link !== "string") return "not-ours";
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return "not-ours";
  }
  const scheme = url.protocol === "tesselgrove:" && url.host === "signed-in";
  let app = false;
  try {
    app = url.origin === new URL(appOrigin).origin && url.pathname === "/app/signed-in";
  } catch {
    app = false;
  }
  if (!scheme && !app) return "not-ours";
  const params = new URLSearchParams(url.hash.startsWith("#") ? url.hash.slice(1) : url.hash);
  const code = params.get("code");
  if (code !== null && CODE_SHAPE.test(code)) return { code };
  const error = params.get("error");
  if (error !== null && ERROR_SHAPE.test(error)) return { error };
  return "nothing";
}

export class ProviderFlow {
  private cancelWaiting: (() => void) | undefined;

  constructor(
    private readonly ports: AccountPorts,
    private readonly signIns: SignIns,
  ) {}

  get available(): boolean {
    return this.ports.desktop !== null;
  }

  get waitsForBrowser(): boolean {
    return this.ports.desktop?.waitsForBrowser === true;
  }

  get waiting(): boolean {
    return this.cancelWaiting !== undefined;
  }

  cancel(): void {
    this.cancelWaiting?.();
  }

  async signIn(provider: unknown): Promise<ProviderAnswer> {
    const desktop = this.ports.desktop;
    if (desktop === null || (provider !== "google" && provider !== "apple")) return { status: "refused", reason: "provider_unavailable" };
    this.cancel();
    let pair: { verifier: string; challenge: string };
    try {
      pair = await pkcePair(this.ports);
    } catch {
      return { status: "refused", reason: "provider_unavailable" };
    }
    let settle: (outcome: { code: string } | { error: string } | "canceled") => void = () => undefined;
    const outcome = new Promise<{ code: string } | { error: string } | "canceled">((resolve) => (settle = resolve));
    let done = false;
    let unlisten: (() => void) | undefined;
    const armed: { timer?: unknown } = {};
    const end = (value: { code: string } | { error: string } | "canceled"): void => {
      if (done) return;
      done = true;
      unlisten?.();
      if (armed.timer !== undefined) this.ports.timers.clear(armed.timer);
      if (this.cancelWaiting === cancel) this.cancelWaiting = undefined;
      settle(value);
    };
    const cancel = (): void => end("canceled");
    this.cancelWaiting = cancel;
    const unavailable = (what: string, error: unknown): ProviderAnswer => {
      end("canceled");
      this.ports.log(`[auth] the provider sign-in could not ${what}:`, error instanceof Error ? error.message : String(error));
      return { status: "refused", reason: "provider_unavailable" };
    };
    // The answer may come as soon as the browser opens: listen before anything else.
    try {
      const off = await desktop.listen(ANSWER_EVENT, (payload) => {
        const read = readAnswerLink(payload, this.ports.appOrigin());
        if (read === "not-ours" || read === "nothing") return;
        end(read);
      });
      if (done) off();
      else unlisten = off;
    } catch (error) {
      return unavailable("listen for the answer", error);
    }
    if (done) return { status: "canceled" };
    try {
      await desktop.invoke("sign_in_ready");
    } catch (error) {
      return unavailable("claim the sign-in link", error);
    }
    if (done) return { status: "canceled" };
    armed.timer = this.ports.timers.set(() => end("canceled"), PROVIDER_WAIT_MS);
    try {
      await desktop.invoke("open_external", { url: this.ports.appOrigin() + providerStartPath(provider, pair.challenge) });
    } catch (error) {
      return unavailable("open the browser", error);
    }
    const got = await outcome;
    if (got === "canceled") return { status: "canceled" };
    if ("error" in got) return { status: "refused", reason: got.error };
    return this.signIns.redeemed(await this.ports.door("oauthRedeem", { code: got.code, verifier: pair.verifier }));
  }
}
