// The service's account doors as one table: what the page sends to each and what it reads back.
// The page's account ports and the loopback service double both import it, so a door's path,
// method and body have one home.

/// The sign-in answer every door that signs a person in gives: the session token goes only to
/// the session keeper and is never shown, logged or handed on.
export interface SignedInBody {
  userId: string;
  profile: AccountProfile;
  shelves: ListedShelf[];
  shelfLimit?: number;
  sessionToken?: string;
}

export interface AccountProfile {
  userId: string;
  displayName: string;
  email: string;
}

/// One shelf of the account's list.
export interface ListedShelf {
  id: string;
  name: string;
  role: "owner" | "editor" | "reader" | string;
  /// A reader's grants: the whole shelf (folder id null) and chosen folders, each at a level.
  grants?: ListedGrant[];
  retentionDays?: number;
  historyDays?: number;
}

/// One grant of a reader's listed shelf.
export interface ListedGrant {
  folderId: string | null;
  level: "none" | "content" | "structure";
}

export interface DeletedShelfBody {
  shelfId: string;
  name: string;
  deletedAt: number;
  goneAt: number;
}

export type DoorMethod = "GET" | "POST";

export interface Door {
  readonly method: DoorMethod;
  readonly path: string;
  /// The request body's members in the order they are sent (none for a read).
  readonly body: readonly string[];
  /// What a 2xx answer carries.
  readonly answer: string;
}

function door(method: DoorMethod, path: string, body: readonly string[], answer: string): Door {
  return Object.freeze({ method, path, body: Object.freeze([...body]), answer });
}

export const ACCOUNT_DOORS = Object.freeze({
  // The session doors.
  login: door("POST", "/api/login", ["email", "password", "challenge"], "signed in, or {twoFactorRequired, challenge, expiresAt}"),
  loginTwoFactor: door("POST", "/api/login/two-factor", ["challenge", "code"], "signed in"),
  oauthRedeem: door("POST", "/api/oauth/redeem", ["code", "verifier"], "signed in, or {needsName: true}"),
  oauthFinish: door("POST", "/api/oauth/finish", ["displayName"], "signed in"),
  logout: door("POST", "/api/logout", [], "{}"),
  signup: door("POST", "/api/signup", ["email", "challenge"], "{}: a mail code was sent"),
  signupVerify: door("POST", "/api/signup/verify", ["email", "code", "attemptId"], "{token}"),
  signupComplete: door("POST", "/api/signup/complete", ["token", "displayName", "password", "acceptedTerms", "termsVersion", "attemptId"], "signed in"),
  reset: door("POST", "/api/password-reset", ["email", "challenge"], "{}: a mail code was sent when the account exists"),
  resetVerify: door("POST", "/api/password-reset/verify", ["email", "code", "attemptId"], "{token}"),
  resetComplete: door("POST", "/api/password-reset/complete", ["token", "password"], "{}"),
  // The account's shelves.
  shelves: door("GET", "/api/shelves", [], "the signed-in body without a token"),
  shelfCreate: door("POST", "/api/shelves/create", ["name", "attemptId"], "{shelfId}"),
  shelfRename: door("POST", "/api/shelves/rename", ["shelfId", "name"], "{}"),
  shelfDelete: door("POST", "/api/shelves/delete", ["shelfId"], "{}"),
  shelfLeave: door("POST", "/api/shelves/leave", ["shelfId"], "{}"),
  shelfRestore: door("POST", "/api/shelves/restore", ["shelfId"], "{}"),
  shelvesDeleted: door("GET", "/api/shelves/deleted", [], "{deleted: [{shelfId, name, deletedAt, goneAt}]}"),
  // The account itself.
  displayName: door("POST", "/api/account/name", ["displayName"], "{profile}"),
  password: door("POST", "/api/account/password", ["currentPassword", "newPassword", "secondFactorCode"], "{}"),
  twoFactor: door("GET", "/api/account/two-factor", [], "{security}"),
  twoFactorBegin: door("POST", "/api/account/two-factor/begin", ["currentPassword"], "{setup}"),
  twoFactorConfirm: door("POST", "/api/account/two-factor/confirm", ["setupId", "code"], "{recoveryCodes}"),
  twoFactorManage: door("POST", "/api/account/two-factor/manage", ["operation", "currentPassword", "code"], "{recoveryCodes}"),
  plan: door("GET", "/api/account/plan", [], "{plan, renewal, limits}"),
  storage: door("GET", "/api/account/storage", [], "{storage, uploads}"),
  close: door("POST", "/api/account/close", ["email", "password", "code"], "{goneAt}"),
} as const);

export type DoorName = keyof typeof ACCOUNT_DOORS;

/// The provider sign-in's start address: under the app origin, so that it opens in a browser.
export function providerStartPath(provider: "google" | "apple", challenge: string): string {
  return `/api/oauth/${provider}/start?app=1&challenge=${encodeURIComponent(challenge)}`;
}

/// The body of a door call, in the door's member order, leaving out members not given.
export function doorBody(name: DoorName, values: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const member of ACCOUNT_DOORS[name].body) {
    if (Object.prototype.hasOwnProperty.call(values, member) && values[member] !== undefined) out[member] = values[member];
  }
  return out;
}

/// The door a method and path name, for the double's dispatch.
export function doorAt(method: string, path: string): DoorName | undefined {
  for (const [name, d] of Object.entries(ACCOUNT_DOORS) as [DoorName, Door][]) {
    if (d.method === method && d.path === path) return name;
  }
  return undefined;
}

