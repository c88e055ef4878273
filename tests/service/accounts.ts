// The double's account doors: accounts with passwords (and a TOTP second factor when they have a
// secret), sessions minted by the sign-in doors, provider codes bound to a PKCE challenge, mail
// codes read back through a control, and the account's shelves (made once per attempt id).
// In memory only; loopback only; never shipped.

import { createHash, randomBytes } from "node:crypto";
import { ACCOUNT_DOORS, doorAt, type DoorName } from "../../src/lib/account/routes";
import type { People, Shelf } from "./shelves";
import { totpMatches } from "./totp";

export interface AccountSpec {
  email: string;
  password: string;
  displayName?: string;
  uid?: string;
  /// Base-32 TOTP secret: the account asks for a second factor.
  totpSecret?: string;
  shelfLimit?: number;
}

interface Person {
  uid: string;
  email: string;
  password: string;
  displayName: string;
  totpSecret?: string;
  /// Unused recovery codes (a code signs in once in place of the authenticator's).
  recoveryCodes?: string[];
  shelfLimit: number;
}

const TWO_FACTOR_SETUP_MS = 10 * 60 * 1000;

function base32(bytes: Buffer): string {
  const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  let out = "";
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += letters[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return bits > 0 ? out + letters[(value << (5 - bits)) & 31] : out;
}

export interface AccountAnswer {
  status: number;
  body?: unknown;
  headers?: Record<string, string>;
}

const SECOND_FACTOR_MS = 5 * 60 * 1000;
const PROVIDER_CODE_MS = 10 * 60 * 1000;
const MAIL_CODE_MS = 15 * 60 * 1000;
const DELETED_KEPT_MS = 30 * 24 * 60 * 60 * 1000;
const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

const b64url = (bytes: Buffer): string => bytes.toString("base64url");

function shelfId(): string {
  const bytes = randomBytes(13);
  let id = "0123456789ABCDEF"[(bytes[0] as number) % 16] as string;
  for (let i = 1; i < 13; i += 1) id += CROCKFORD[(bytes[i] as number) % 32];
  return id;
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export class Accounts {
  private readonly people = new Map<string, Person>();
  private readonly byEmail = new Map<string, string>();
  private readonly secondFactors = new Map<string, { uid: string; until: number }>();
  private readonly providerCodes = new Map<string, { uid: string; challenge: string; until: number }>();
  private readonly providerPerson = new Map<string, string>();
  private readonly mailCodes = new Map<string, { code: string; purpose: string; until: number }>();
  private readonly mailTokens = new Map<string, { email: string; purpose: string }>();
  private readonly attempts = new Map<string, string>();
  private readonly names = new Map<string, string>();
  private readonly deletedAt = new Map<string, number>();
  private readonly setups = new Map<string, { uid: string; secret: string; until: number }>();
  private counter = 0;

  constructor(
    private readonly shelves: People,
    private readonly now: () => number,
  ) {}

  add(spec: AccountSpec): string {
    const uid = spec.uid ?? `u${++this.counter}${randomBytes(3).toString("hex")}`;
    const person: Person = { uid, email: spec.email.trim().toLowerCase(), password: spec.password, displayName: spec.displayName ?? "", shelfLimit: spec.shelfLimit ?? 100 };
    if (spec.totpSecret !== undefined) person.totpSecret = spec.totpSecret;
    this.people.set(uid, person);
    this.byEmail.set(person.email, uid);
    return uid;
  }

  nameShelf(id: string, name: string): void {
    this.names.set(id, name);
  }

  /// Who the provider says signs in (by e-mail); the first account when none was named.
  setProviderPerson(provider: string, email: string): void {
    const uid = this.byEmail.get(email.trim().toLowerCase());
    if (uid === undefined) throw new Error(`no account ${email}`);
    this.providerPerson.set(provider, uid);
  }

  /// A provider code as the provider's redirect would carry it, bound to a challenge.
  providerCode(challenge: string, email?: string, provider = "google"): string {
    const uid = email === undefined ? (this.providerPerson.get(provider) ?? [...this.people.keys()][0]) : this.byEmail.get(email.trim().toLowerCase());
    if (uid === undefined) throw new Error("no account for the provider");
    const code = b64url(randomBytes(32));
    this.providerCodes.set(code, { uid, challenge, until: this.now() + PROVIDER_CODE_MS });
    return code;
  }

  mailCode(email: string): string | undefined {
    return this.mailCodes.get(email.trim().toLowerCase())?.code;
  }

  private mint(uid: string): string {
    const t = `s.${b64url(randomBytes(24))}`;
    this.shelves.sessions.set(t, uid);
    return t;
  }

  private recoveryCodes(): string[] {
    return Array.from({ length: 10 }, () => randomBytes(5).toString("hex"));
  }

  /// The authenticator's code, or an unused recovery code (which is then used up).
  private secondFactorMatches(person: Person, code: string, now: number): boolean {
    if (totpMatches(person.totpSecret ?? "", code.trim(), now)) return true;
    const at = person.recoveryCodes?.indexOf(code.trim().toLowerCase()) ?? -1;
    if (at < 0) return false;
    person.recoveryCodes!.splice(at, 1);
    return true;
  }

  private endOtherSessions(uid: string, authorization: string | undefined): void {
    const own = authorization?.startsWith("Bearer ") ? authorization.slice(7) : undefined;
    for (const [t, u] of [...this.shelves.sessions]) if (u === uid && t !== own) this.shelves.sessions.delete(t);
  }

  private heldShelves(uid: string): Shelf[] {
    return [...this.shelves.shelves.values()].filter((s) => s.members.has(uid) && !s.id.startsWith("USER#") && !s.door.deleted);
  }

  /// One shelf as the account's list shows it: a reader's grants with it, the whole shelf's as folder null.
  private listed(s: Shelf, uid: string): Record<string, unknown> {
    const role = s.members.get(uid);
    const out: Record<string, unknown> = { id: s.id, name: this.names.get(s.id) ?? s.id, role };
    const grants = s.grants.get(uid);
    if (role !== "owner" && grants !== undefined) out.grants = Object.entries(grants).map(([folderId, level]) => ({ folderId: folderId === "" ? null : folderId, level }));
    return out;
  }

  private listing(person: Person): Record<string, unknown> {
    return {
      userId: person.uid,
      profile: { userId: person.uid, displayName: person.displayName, email: person.email },
      shelves: this.heldShelves(person.uid).map((s) => this.listed(s, person.uid)),
      shelfLimit: person.shelfLimit,
    };
  }

  private signedIn(person: Person): AccountAnswer {
    return { status: 200, body: { ...this.listing(person), sessionToken: this.mint(person.uid) } };
  }

  /// Whether this request is one of the account doors (or a provider start).
  handles(method: string, path: string): boolean {
    return doorAt(method, path) !== undefined || (method === "GET" && /^\/api\/oauth\/(google|apple)\/start$/.test(path));
  }

  answer(method: string, url: URL, authorization: string | undefined, body: Record<string, unknown>): AccountAnswer {
    const path = url.pathname;
    const start = /^\/api\/oauth\/(google|apple)\/start$/.exec(path);
    if (start !== null && method === "GET") {
      const challenge = url.searchParams.get("challenge") ?? "";
      let location: string;
      try {
        location = `tesselgrove://signed-in#code=${this.providerCode(challenge, undefined, start[1])}`;
      } catch {
        location = "tesselgrove://signed-in#error=provider_no_email";
      }
      return { status: 302, headers: { location }, body: { location } };
    }
    const name = doorAt(method, path) as DoorName;
    const uid = authorization?.startsWith("Bearer ") ? this.shelves.sessions.get(authorization.slice(7)) : undefined;
    const person = uid === undefined ? undefined : this.people.get(uid);
    const refuse = (status: number, error?: string): AccountAnswer => ({ status, body: error === undefined ? {} : { error } });
    const now = this.now();
    switch (name) {
      case "login": {
        const found = this.people.get(this.byEmail.get(str(body.email).trim().toLowerCase()) ?? "");
        if (found === undefined || found.password !== str(body.password)) return refuse(401, "invalid_credentials");
        if (found.totpSecret !== undefined) {
          const challenge = b64url(randomBytes(24));
          this.secondFactors.set(challenge, { uid: found.uid, until: now + SECOND_FACTOR_MS });
          return { status: 200, body: { twoFactorRequired: true, challenge, expiresAt: now + SECOND_FACTOR_MS } };
        }
        return this.signedIn(found);
      }
      case "loginTwoFactor": {
        const held = this.secondFactors.get(str(body.challenge));
        if (held === undefined || held.until < now) return refuse(401, "two_factor_expired");
        const found = this.people.get(held.uid) as Person;
        if (!this.secondFactorMatches(found, str(body.code), now)) return refuse(401, "invalid_two_factor_code");
        this.secondFactors.delete(str(body.challenge));
        return this.signedIn(found);
      }
      case "oauthRedeem": {
        const code = str(body.code);
        const held = this.providerCodes.get(code);
        if (held === undefined) return refuse(400, "oauth_failed");
        this.providerCodes.delete(code);
        if (held.until < now) return refuse(400, "oauth_expired");
        const challenge = createHash("sha256").update(str(body.verifier), "ascii").digest("base64url");
        if (challenge !== held.challenge) return refuse(400, "oauth_failed");
        return this.signedIn(this.people.get(held.uid) as Person);
      }
      case "oauthFinish":
        return person === undefined ? refuse(401) : this.signedIn(person);
      case "logout":
        if (authorization?.startsWith("Bearer ")) this.shelves.sessions.delete(authorization.slice(7));
        return { status: 200, body: {} };
      case "signup":
      case "reset": {
        const email = str(body.email).trim().toLowerCase();
        if (!email.includes("@")) return refuse(400, "invalid_email");
        const purpose = name === "signup" ? "signup" : "reset";
        if (purpose === "reset" && !this.byEmail.has(email)) return { status: 200, body: {} };
        const code = String(100000 + (randomBytes(4).readUInt32BE(0) % 900000));
        this.mailCodes.set(email, { code, purpose, until: now + MAIL_CODE_MS });
        return { status: 200, body: {} };
      }
      case "signupVerify":
      case "resetVerify": {
        const email = str(body.email).trim().toLowerCase();
        const held = this.mailCodes.get(email);
        const purpose = name === "signupVerify" ? "signup" : "reset";
        if (held === undefined || held.purpose !== purpose || held.until < now || held.code !== str(body.code)) return refuse(400, "invalid_code");
        this.mailCodes.delete(email);
        const token = b64url(randomBytes(24));
        this.mailTokens.set(token, { email, purpose });
        return { status: 200, body: { token } };
      }
      case "signupComplete": {
        const held = this.mailTokens.get(str(body.token));
        if (held === undefined || held.purpose !== "signup") return refuse(400, "invalid_verification");
        if (body.acceptedTerms !== true) return refuse(400, "terms_required");
        if (str(body.password).length < 8) return refuse(400, "invalid_password");
        if (this.byEmail.has(held.email)) return refuse(409, "email_taken");
        this.mailTokens.delete(str(body.token));
        const made = this.add({ email: held.email, password: str(body.password), displayName: str(body.displayName).trim() });
        return this.signedIn(this.people.get(made) as Person);
      }
      case "resetComplete": {
        const held = this.mailTokens.get(str(body.token));
        if (held === undefined || held.purpose !== "reset") return refuse(400, "invalid_reset");
        if (str(body.password).length < 8) return refuse(400, "invalid_password");
        this.mailTokens.delete(str(body.token));
        const found = this.people.get(this.byEmail.get(held.email) ?? "");
        if (found !== undefined) {
          found.password = str(body.password);
          for (const [t, u] of [...this.shelves.sessions]) if (u === found.uid) this.shelves.sessions.delete(t);
        }
        return { status: 200, body: {} };
      }
      default:
        break;
    }
    // Every other door needs a session: without one, a bare denial (no error word).
    if (person === undefined) return refuse(401);
    const shelf = this.shelves.shelves.get(str(body.shelfId));
    const role = shelf?.members.get(person.uid);
    switch (name) {
      case "shelves":
        return { status: 200, body: this.listing(person) };
      case "shelfCreate": {
        const name = str(body.name).trim();
        if (name === "") return refuse(400, "bad_name");
        const attempt = `${person.uid}\u0000${str(body.attemptId)}`;
        const made = this.attempts.get(attempt);
        if (made !== undefined) return { status: 200, body: { shelfId: made } };
        if (this.heldShelves(person.uid).filter((s) => s.members.get(person.uid) === "owner").length >= person.shelfLimit) {
          return { status: 409, body: { error: "shelves_full", limit: person.shelfLimit } };
        }
        const id = shelfId();
        this.shelves.addShelf({ id, members: { [person.uid]: "owner" } });
        this.names.set(id, name);
        if (str(body.attemptId) !== "") this.attempts.set(attempt, id);
        return { status: 200, body: { shelfId: id } };
      }
      case "shelfRename":
      case "shelfDelete":
      case "shelfLeave": {
        if (shelf === undefined || role === undefined || shelf.door.deleted) return refuse(404, "no_shelf");
        if (name === "shelfLeave") {
          if (role === "owner") return refuse(409, "is_owner");
          shelf.members.delete(person.uid);
          return { status: 200, body: {} };
        }
        if (role !== "owner") return refuse(403, "not_owner");
        if (name === "shelfRename") {
          const next = str(body.name).trim();
          if (next === "") return refuse(400, "bad_name");
          this.names.set(shelf.id, next);
        } else {
          shelf.door.deleted = true;
          this.deletedAt.set(shelf.id, now);
        }
        return { status: 200, body: {} };
      }
      case "shelfRestore": {
        if (shelf === undefined || !shelf.door.deleted) return refuse(409, "not_deleted");
        if (role !== "owner") return refuse(403, "not_owner");
        shelf.door.deleted = false;
        this.deletedAt.delete(shelf.id);
        return { status: 200, body: {} };
      }
      case "shelvesDeleted": {
        const deleted = [...this.shelves.shelves.values()]
          .filter((s) => s.door.deleted && s.members.get(person.uid) === "owner")
          .map((s) => {
            const at = this.deletedAt.get(s.id) ?? now;
            return { shelfId: s.id, name: this.names.get(s.id) ?? s.id, deletedAt: at, goneAt: at + DELETED_KEPT_MS };
          });
        return { status: 200, body: { deleted } };
      }
      case "displayName": {
        const next = str(body.displayName).trim();
        if (next === "" || next.length > 72) return refuse(400, "invalid_name");
        person.displayName = next;
        return { status: 200, body: { profile: { userId: person.uid, displayName: next, email: person.email } } };
      }
      case "password":
        if (str(body.currentPassword) !== person.password) return refuse(400, "invalid_credentials");
        if (str(body.newPassword).length < 8) return refuse(400, "invalid_password");
        person.password = str(body.newPassword);
        return { status: 200, body: {} };
      case "twoFactor":
        return { status: 200, body: { security: { twoFactor: person.totpSecret !== undefined, recoveryCodesLeft: person.recoveryCodes?.length ?? 0 } } };
      case "twoFactorBegin": {
        if (person.totpSecret !== undefined) return refuse(409, "two_factor_already_enabled");
        if (str(body.currentPassword) !== person.password) return refuse(400, "invalid_credentials");
        const setupId = b64url(randomBytes(18));
        const secret = base32(randomBytes(20));
        this.setups.set(setupId, { uid: person.uid, secret, until: now + TWO_FACTOR_SETUP_MS });
        const uri = `otpauth://totp/Tessel%20Grove:${encodeURIComponent(person.email)}?secret=${secret}&issuer=Tessel%20Grove&algorithm=SHA1&digits=6&period=30`;
        return { status: 200, body: { setup: { setupId, secret, uri, expiresAt: now + TWO_FACTOR_SETUP_MS } } };
      }
      case "twoFactorConfirm": {
        const setup = this.setups.get(str(body.setupId));
        if (setup === undefined || setup.uid !== person.uid || setup.until < now) return refuse(400, "two_factor_setup_expired");
        if (!totpMatches(setup.secret, str(body.code), now)) return refuse(400, "invalid_two_factor_code");
        this.setups.delete(str(body.setupId));
        person.totpSecret = setup.secret;
        person.recoveryCodes = this.recoveryCodes();
        this.endOtherSessions(person.uid, authorization);
        return { status: 200, body: { recoveryCodes: person.recoveryCodes } };
      }
      case "twoFactorManage": {
        if (person.totpSecret === undefined) return refuse(409, "two_factor_not_enabled");
        if (str(body.currentPassword) !== person.password) return refuse(400, "invalid_credentials");
        if (!this.secondFactorMatches(person, str(body.code), now)) return refuse(400, "invalid_two_factor_code");
        if (str(body.operation) === "disable") {
          delete person.totpSecret;
          delete person.recoveryCodes;
          this.endOtherSessions(person.uid, authorization);
          return { status: 200, body: { recoveryCodes: [] } };
        }
        person.recoveryCodes = this.recoveryCodes();
        return { status: 200, body: { recoveryCodes: person.recoveryCodes } };
      }
      case "plan":
        return { status: 200, body: { plan: "free", renewal: null, limits: { shelves: person.shelfLimit } } };
      case "storage":
        return { status: 200, body: { storage: { used: 0, limit: 1073741824 }, uploads: { used: 0, limit: 1073741824 } } };
      case "close": {
        if (str(body.email).trim().toLowerCase() !== person.email) return refuse(400, "address_mismatch");
        if (str(body.password) !== person.password) return refuse(400, "invalid_credentials");
        for (const [t, u] of [...this.shelves.sessions]) if (u === person.uid) this.shelves.sessions.delete(t);
        this.people.delete(person.uid);
        this.byEmail.delete(person.email);
        return { status: 200, body: { goneAt: now + DELETED_KEPT_MS } };
      }
      default:
        return refuse(404, "not_found");
    }
  }
}

/// The route name faults and the journal use for an account door.
export function accountRoute(path: string): string {
  for (const d of Object.values(ACCOUNT_DOORS)) if (d.path === path) return path;
  return path.startsWith("/api/oauth/") ? "/api/oauth/start" : path;
}
