// The words the sign-in and account screens show, by reason or code, and the small rules of
// their fields. Plain data, tested without a page.

export const PRODUCT = "Tessel Grove";

const own = (table: Readonly<Record<string, string>>, key: unknown): string | undefined =>
  typeof key === "string" && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export const SIGN_IN_MESSAGES: Readonly<Record<string, string>> = Object.freeze({
  rate: "Too many attempts. Wait a few minutes, then try again.",
  credentials: "That email and password don’t match. Check them and try again.",
  session: "Signing in didn’t finish. Try again.",
  network: `Can’t reach ${PRODUCT}. Check your internet connection and try again.`,
  server: "Something went wrong on our side. Try again in a moment.",
  challenge: "Confirm you are a person, then sign in again.",
  challenge_unavailable: "The check that you are a person is unavailable right now. Try again in a few minutes.",
  expired: "Signing in took too long. Enter your password again.",
});

export const PROVIDER_MESSAGES: Readonly<Record<string, string>> = Object.freeze({
  oauth_cancelled: "Sign-in was cancelled. Choose how to continue.",
  oauth_expired: "Signing in took too long. Try again.",
  provider_unavailable: "Google or Apple can’t be reached right now. Try again in a moment, or use your email and password.",
  provider_no_email: "Your Google or Apple account didn’t share an email address. Allow it to share one, then try again.",
  provider_already_linked: "This account is already linked to a different Google or Apple account. Sign in with that one, or with your email and password.",
  signup_needs_invitation: "New accounts need an invitation right now. If someone shares a shelf with this email, you can create your account then.",
  signup_closed: "Signup is closed for now. If you have an account, sign in.",
  invalid_credentials: "This account can’t be signed in to. Write to support if you think that is wrong.",
  try_later: "Too many attempts. Wait a few minutes, then try again.",
  link_needs_password: "An account already uses this email. Sign in with its password.",
});

const PROVIDER_OTHER = "Signing in with Google or Apple didn’t work. Try again, or use your email and password.";

export const ACCOUNT_MESSAGES: Readonly<Record<string, string>> = Object.freeze({
  invalid_two_factor_code: "That code is not right. Check your authenticator app and try again.",
  two_factor_expired: "This sign-in step expired or was already used. Start again with your email and password.",
  two_factor_setup_expired: "Setting up two-factor authentication took too long. Start again.",
  two_factor_changed: "Two-factor authentication changed meanwhile. Start again.",
  two_factor_already_enabled: "Two-factor authentication is already on.",
  two_factor_not_enabled: "Two-factor authentication is not on.",
  two_factor_sign_in_required: "Sign in again to change two-factor authentication.",
  email_taken: "An account already uses this email. Sign in instead.",
  signup_conflict: "This account was just created. Sign in instead.",
  accounts_full: "We are not taking new accounts right now. Try again later.",
  signup_needs_invitation: "New accounts need an invitation right now. If someone shares a shelf with this email, you can create your account then.",
  invalid_email: "Enter a valid email address.",
  invalid_verification: "That step expired. Start again with your email.",
  invalid_code: "That code is wrong or has expired. Check the newest email, or send a new code.",
  terms_required: "Accept the terms to create your account.",
  signup_closed: "Signup is closed for now. If you have an account, sign in.",
  recovery_closed: "Password reset is closed for now. Try again later.",
  contact_closed: "We cannot send email right now. Try again later.",
  challenge_required: "Confirm you are a person, then try again.",
  challenge_failed: "Confirm you are a person, then try again.",
  challenge_unavailable: "The check that you are a person is unavailable right now. Try again in a few minutes.",
  invalid_name: "Enter a name of up to 72 characters.",
  invalid_password: "Use at least 8 characters, not the same few over and over (like aaaa1111). Under 15 characters, include a letter and a number.",
  password_breached: "This password has appeared in a data breach on another site, so it is easy to guess. Choose a different one.",
  invalid_credentials: "That is not your current password.",
  account_not_found: "There is no account with this email.",
  invalid_reset: "That reset step expired. Start again with your email.",
  try_later: "Too many attempts. Wait a few minutes, then try again.",
  repeat_mismatch: "The two passwords are not the same.",
});

const ACCOUNT_OTHER = "Couldn't reach the account service. Please try again.";

export function signInMessage(reason: unknown): string {
  return own(SIGN_IN_MESSAGES, reason) ?? "Something went wrong on our side. Try again in a moment.";
}

export function providerMessage(word: unknown): string {
  return own(PROVIDER_MESSAGES, word) ?? PROVIDER_OTHER;
}

export function accountMessage(code: unknown): string {
  return own(ACCOUNT_MESSAGES, code) ?? ACCOUNT_OTHER;
}

export const FIELD_LIMITS = Object.freeze({ email: 254, password: 256, newPasswordMin: 8, displayName: 72, mailCode: 6, secondFactor: 100 });
export const NEW_PASSWORD_RULE = "At least 8 characters. Under 15, use a letter and a number.";

/// What the mail-code field keeps of what was typed: the digits, at most six.
export function mailCodeDigits(typed: string): string {
  return typed.replace(/[^0-9]/g, "").slice(0, FIELD_LIMITS.mailCode);
}

/// The first shelf's name: the display name (trimmed; "My" when empty), an apostrophe, "s"
/// unless the name ends in "s", and " Shelf".
export function firstShelfName(displayName: unknown): string {
  const name = typeof displayName === "string" ? displayName.trim() : "";
  if (name === "") return "My Shelf";
  return /s$/i.test(name) ? `${name}' Shelf` : `${name}'s Shelf`;
}

export const PROVIDER_NAMES = Object.freeze({ google: "Google", apple: "Apple" });

export function providerWaitingText(provider: "google" | "apple"): string {
  return `Finish signing in with ${PROVIDER_NAMES[provider]} in your browser. You come back here when it’s done.`;
}

/// The line under the removal check-box of the sign-out dialog.
export function logoutConsequence(remove: boolean, unsent: boolean, rescued: boolean): string {
  if (remove) {
    if (unsent) return rescued ? "Changes not yet synced and what is in Rescued are removed too, and cannot be recovered." : "Changes not yet synced are removed too, and cannot be recovered.";
    return rescued ? "They download again when you sign in. What is in Rescued is removed too, and cannot be recovered." : "They download again when you sign in.";
  }
  const base = "They stay on this device, hidden until you sign in again. Changes not yet synced are sent then.";
  return rescued ? base + " What is in Rescued stays too." : base;
}

export function unsentLine(keptOnlyHere: readonly string[]): string {
  return keptOnlyHere.length > 0 ? `These notes have not synced yet: ${keptOnlyHere.join(", ")}.` : "Some changes have not synced yet.";
}

export function keptAfterLogout(names: readonly string[]): string {
  return `${names.join(", ")} stayed on this device, with changes made after you were asked that have not synced. Sign in again to send them.`;
}

export const CLOSE_UNCONFIRMED = "We could not confirm that your account was deleted. Sign in again to check.";
export const CONFIRM_AGAIN = "More changes were made on this device after you were asked. Nothing was removed.";
export const SIGNED_OUT_DIALOG = "You are signed out. What you write is kept on this device.";
export const LINK_NOTHING = `This link has nothing to hand to the app. Go back to ${PRODUCT} and sign in again.`;

export function linkedProviderNotice(provider: unknown): string | undefined {
  const name = provider === "google" ? "Google" : provider === "apple" ? "Apple" : undefined;
  return name === undefined ? undefined : `An account already uses this email. Sign in with its password to add ${name} sign-in. You only do this once.`;
}
