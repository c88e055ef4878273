// What the shelf frame does with each answer of opening its shelf, and the short memory of
// shelves found gone, so asking again for one says why it does not open. Pure but for the clock
// the caller passes.

import { isShelfIdShape } from "../../../shared/src/shelfId";
import { WORDS } from "./words";

/// What opening a shelf answered.
export type OpenAnswer =
  | { readonly status: "open" }
  | { readonly status: "superseded" }
  | { readonly status: "gone" }
  | { readonly status: "closed" }
  | { readonly status: "unavailable"; readonly reason: string; readonly words?: string };

/// What the frame shows or does.
export type FrameStep =
  | { readonly kind: "workspace" }
  | { readonly kind: "nothing" }
  | { readonly kind: "home" }
  | { readonly kind: "message"; readonly words: readonly string[]; readonly action?: "retry" | "signIn"; readonly endSession?: string };

/// The step for one answer.
export function frameStep(answer: OpenAnswer): FrameStep {
  switch (answer.status) {
    case "open":
      return { kind: "workspace" };
    case "superseded":
      return { kind: "nothing" };
    case "gone":
    case "closed":
      return { kind: "home" };
    default:
      break;
  }
  switch (answer.reason) {
    case "signed_out":
      return { kind: "home" };
    case "device_gone":
      return { kind: "message", words: [answer.words ?? WORDS.shelfFailed] };
    case "session_ended":
      return { kind: "message", words: [WORDS.sessionEndedOpen], action: "signIn", endSession: "shelf open unauthorized" };
    case "stored_copy":
      return { kind: "message", words: [WORDS.storedCopy, WORDS.storedCopyHow] };
    case "offline":
      return { kind: "message", words: [WORDS.offline], action: "retry" };
    default:
      return { kind: "message", words: [WORDS.shelfFailed], action: "retry" };
  }
}

/// Whether a path's shelf id can name a shelf; any other sends the frame home.
export function isOpenableShelfId(shelfId: string | undefined): shelfId is string {
  return isShelfIdShape(shelfId);
}

export const GONE_MEMORY_MS = 15_000;

/// Shelves found gone in the last 15 seconds: asking for one again says it is not shared, once.
export class GoneMemory {
  private readonly gone = new Map<string, number>();

  constructor(private readonly now: () => number = Date.now) {}

  remember(shelfId: string): void {
    this.gone.set(shelfId, this.now());
  }

  /// The words for a shelf asked for again within the memory, once; else nothing.
  askedAgain(shelfId: string): string | undefined {
    const at = this.gone.get(shelfId);
    if (at === undefined) return undefined;
    this.gone.delete(shelfId);
    return this.now() - at <= GONE_MEMORY_MS ? WORDS.notShared : undefined;
  }
}
