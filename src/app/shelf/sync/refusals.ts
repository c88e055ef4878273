// The words of the service's refusals, by the reason's part before the first ":", and of the
// causes of a batch the server could not finish. Tables are looked up by own member only, so a
// reason like "constructor" reads as any unknown reason.
//
// Pure; callable from any thread.

const WORDS: Readonly<Record<string, string>> = Object.freeze({
  stale: "It was changed, so it was kept.",
  branch: "What the folder holds was changed, so it was kept.",
  needs_trash: "It was not in the Trash.",
  no_grant: "This change was not allowed.",
  read_only: "This change was not allowed.",
  owner_only: "This change was not allowed.",
  destination_unavailable: "The destination was unavailable.",
  trashed: "It was in the Trash.",
  workspace_dependency_failed: "A change before it did not sync.",
  workspace_changed: "The item had changed.",
  changed: "The item had changed.",
  destination_gone: "The folder it would go to was in the Trash or deleted.",
  exists: "The item already existed.",
  not_serial: "The property was not an ID property.",
  serial_exhausted: "The ID property had no numbers left to give.",
  too_large: "The change was too large.",
  meta_too_large: "The note details were too large.",
  no_bytes: "The file's bytes were unavailable.",
  invalid_steps: "The action's steps could not be saved.",
  bad_args: "The change could not be read.",
  invalid: "The change could not be read.",
  unknown_mutation: "The change was not supported.",
  superseded: "A newer change was kept.",
  identity_reused: "The change's identity was already in use.",
  missing: "The item was unavailable.",
  loading: "The shelf was still loading.",
  deleted: "It, or the folder it was in, was deleted.",
  refused: "It did not sync.",
  rows_refused: "Some items did not change.",
});

const CAUSES: Readonly<Record<string, string>> = Object.freeze({
  stalled: "The server stopped working on it.",
  too_large: "It was too large for the server to finish.",
  overflow_invalid: "The server could not read a long note in it.",
  retries_exhausted: "The server tried it many times and could not finish it.",
  internal: "The server could not finish it.",
});

function own(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/// The words of a refusal reason; "batch_failed" takes its cause's words.
export function refusalWords(reason: string, cause?: string | null): string {
  const head = reason.split(":")[0] ?? "";
  if (head === "batch_failed") return (cause === undefined || cause === null ? undefined : own(CAUSES, cause)) ?? "The server could not finish it.";
  return own(WORDS, head) ?? "It did not sync.";
}
