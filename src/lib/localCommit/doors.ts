// Door groups: how the members of an atomic plan are told to land at the service. A request to
// the service takes at most 90 changes, 300,000 trial weight and about 64,000,000 bytes, so a
// plan is cut into parts that each fit, in order.
//
// Pure; callable from any thread.

import { ATOMIC_MAX_BYTES, ATOMIC_MAX_MUTATIONS } from "../../../shared/src/engine/model";
import type { SubmittedMutation } from "./types";

export const DOOR_MAX_MEMBERS = ATOMIC_MAX_MUTATIONS;
export const DOOR_MAX_WEIGHT = ATOMIC_MAX_BYTES;
export const DOOR_MAX_WIRE_BYTES = 64_000_000;
/** What a member adds to the wire beyond its arguments: the envelope and its room to grow. */
const MEMBER_OVERHEAD = 384_000 + 4_096;

/** A member's estimated wire size: its arguments, and for a text save its words and twice the words before. */
export function memberWireSize(m: SubmittedMutation, formerWords?: string): number {
  let size = JSON.stringify(m.args).length;
  if (m.name === "note.edit") {
    const content = typeof m.args.content === "string" ? m.args.content : "";
    size += JSON.stringify(content).length + 2 * JSON.stringify(formerWords ?? "").length;
  }
  return size + MEMBER_OVERHEAD;
}

export interface Sized {
  weight: number;
  wire: number;
}

/** Whether members fit one door: at most 90, and with two or more, within the weight and the wire size. */
export function fits(members: readonly Sized[]): boolean {
  if (members.length > DOOR_MAX_MEMBERS) return false;
  if (members.length < 2) return true;
  let weight = 0;
  let wire = 2;
  for (const m of members) {
    weight += m.weight;
    wire += m.wire + 1;
  }
  return weight <= DOOR_MAX_WEIGHT && wire <= DOOR_MAX_WIRE_BYTES;
}

/** Cuts members in order into numbered parts: a part takes members while they fit; the one that would break it starts the next. */
export function cutParts(members: readonly Sized[]): string[] {
  const out: string[] = [];
  let part = 0;
  let current: Sized[] = [];
  for (const m of members) {
    if (current.length > 0 && !fits([...current, m])) {
      part++;
      current = [];
    }
    current.push(m);
    out.push("part" + part);
  }
  return out;
}
