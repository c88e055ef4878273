// The mirror's base writes riding on the changes they stand for. An item goes in the same device
// write as its own change and only with it: an item written beside a change that was refused
// would say the folder's words were taken in, and the next pass would write over them.
//
// Pure; callable from any thread.

import type { AppWrite } from "../../../shared/src/engine/device";
import type { ManyOptions, MirrorBaseWrites, SubmittedMutation } from "./types";

/** The app store of the engine disk that holds the mirror's base. */
export const MIRROR_BASE = "mirrorBase";

export function mirrorBaseAppWrites(writes: MirrorBaseWrites | undefined): AppWrite[] {
  if (writes === undefined) return [];
  const out: AppWrite[] = [];
  const put = writes.put ?? {};
  for (const key of Object.keys(put)) out.push({ store: MIRROR_BASE, key, value: put[key] });
  for (const key of writes.delete ?? []) out.push({ store: MIRROR_BASE, key, del: true });
  return out;
}

/** The list with the options' whole-list base writes laid onto its last change. */
export function withListBase(mutations: readonly SubmittedMutation[], options: ManyOptions): readonly SubmittedMutation[] {
  const whole = options.mirrorBase;
  if (whole === undefined || mutations.length === 0) return mutations;
  const last = mutations[mutations.length - 1] as SubmittedMutation;
  const joined: MirrorBaseWrites = { put: { ...(last.mirrorBase?.put ?? {}), ...(whole.put ?? {}) }, delete: [...(last.mirrorBase?.delete ?? []), ...(whole.delete ?? [])] };
  return [...mutations.slice(0, -1), { ...last, mirrorBase: joined }];
}

/** Whether any change of the list carries base writes. */
export function carriesMirrorBase(mutations: readonly SubmittedMutation[], options: ManyOptions): boolean {
  return options.mirrorBase !== undefined || mutations.some((m) => m.mirrorBase !== undefined);
}
