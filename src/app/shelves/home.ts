// Which way "/" goes. In the desktop shell a signed-out window always goes to the device home
// (which makes "My Shelf" on an empty device), so a first start writes at once with no account
// and nothing before the first frame waits on the network. Pure.

export interface HomeFacts {
  readonly signedIn: boolean;
  /// The desktop or phone shell (not the web).
  readonly shell: boolean;
  /// This device can keep shelves of its own.
  readonly deviceShelves: boolean;
  /// Whether any device shelf is listed.
  readonly anyDeviceShelf: boolean;
  /// The home shelf read without waiting (signed in), or null.
  readonly homeShelf: string | null;
}

export type HomeStep =
  | { readonly kind: "redirect"; readonly shelfId: string }
  | { readonly kind: "findHome" }
  | { readonly kind: "deviceHome" }
  | { readonly kind: "login" }
  | { readonly kind: "signInScreen" };

export function homeStep(facts: HomeFacts): HomeStep {
  if (facts.signedIn) return facts.homeShelf === null ? { kind: "findHome" } : { kind: "redirect", shelfId: facts.homeShelf };
  if (facts.deviceShelves && (facts.shell || facts.anyDeviceShelf)) return { kind: "deviceHome" };
  return facts.shell ? { kind: "login" } : { kind: "signInScreen" };
}
