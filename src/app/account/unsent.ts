// What is not yet on the service, gathered from the providers that later parts of the page
// register (the device registry's pending changes, drafts, arrangements, rescued entries).

import type { Shown, UnsentHere } from "./types";

export interface UnsentPart {
  keptOnlyHere?: readonly string[];
  unsent?: boolean;
  rescued?: number;
  /** The titles of the rescued entries, as a sign-out names them. */
  rescuedTitles?: readonly string[];
  shown?: Partial<Shown>;
}

const providers = new Set<() => Promise<UnsentPart> | UnsentPart>();

export function registerUnsentProvider(provider: () => Promise<UnsentPart> | UnsentPart): () => void {
  providers.add(provider);
  return () => void providers.delete(provider);
}

/// Joins the providers' parts; a provider that fails counts as "something is unsent", so a
/// sign-out asks the person rather than losing what it could not see.
export async function gatherUnsent(list: Iterable<() => Promise<UnsentPart> | UnsentPart> = providers): Promise<UnsentHere> {
  const kept: string[] = [];
  let unsent = false;
  let rescued = 0;
  const rescuedTitles: string[] = [];
  const changes: { shelfId: string; numbers: number[] }[] = [];
  const drafts: { shelfId: string; key: string }[] = [];
  const arrangements: { shelfId: string; folderKey: string }[] = [];
  const rescuedItems: { shelfId: string; itemId: string }[] = [];
  for (const provider of [...list]) {
    let part: UnsentPart;
    try {
      part = await provider();
    } catch {
      unsent = true;
      continue;
    }
    kept.push(...(part.keptOnlyHere ?? []));
    unsent ||= part.unsent === true;
    rescued += part.rescued ?? 0;
    rescuedTitles.push(...(part.rescuedTitles ?? []));
    for (const c of part.shown?.changes ?? []) changes.push({ shelfId: c.shelfId, numbers: [...c.numbers] });
    drafts.push(...(part.shown?.drafts ?? []));
    arrangements.push(...(part.shown?.arrangements ?? []));
    rescuedItems.push(...(part.shown?.rescued ?? []));
  }
  const shown: Shown = {
    changes,
    drafts,
    ...(arrangements.length > 0 ? { arrangements } : {}),
    ...(rescuedItems.length > 0 ? { rescued: rescuedItems } : {}),
  };
  return { keptOnlyHere: kept, unsent: unsent || changes.length > 0, rescued, ...(rescuedTitles.length > 0 ? { rescuedTitles } : {}), shown };
}
