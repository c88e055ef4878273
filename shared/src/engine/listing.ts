// The ranges a listing page leaves to read: its own next cursor and any further ranges it
// handed out, each cursor once. A kind is still being listed while some range covers it.
//
// Pure; callable from any thread.

export const LIST_RANGES_AT_ONCE = 4;

export interface ListRange {
  next: string;
  kinds?: string[];
}

function kindsOf(value: unknown): string[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.filter((k): k is string => typeof k === "string");
}

/** The ranges of a listing page's answer: `nextCursor` with its `kinds`, then each of `more`. */
export function rangesOfAnswer(body: unknown): ListRange[] {
  if (typeof body !== "object" || body === null) return [];
  const answer = body as { nextCursor?: unknown; kinds?: unknown; more?: unknown };
  const ranges: ListRange[] = [];
  const seen = new Set<string>();
  const add = (cursor: unknown, kinds: unknown): void => {
    if (typeof cursor !== "string" || cursor === "" || seen.has(cursor)) return;
    seen.add(cursor);
    const range: ListRange = { next: cursor };
    const k = kindsOf(kinds);
    if (k !== undefined) range.kinds = k;
    ranges.push(range);
  };
  add(answer.nextCursor, answer.kinds);
  if (Array.isArray(answer.more)) {
    for (const m of answer.more as unknown[]) if (typeof m === "object" && m !== null) add((m as { cursor?: unknown }).cursor, (m as { kinds?: unknown }).kinds);
  }
  return ranges;
}

/** Whether a kind is still being listed: no ranges means the listing is done for every kind. */
export function covers(ranges: readonly ListRange[], kind: string): boolean {
  return ranges.some((r) => r.kinds === undefined || r.kinds.includes(kind));
}
