// What the app changed, as disk steps: for every record whose signature differs from its base
// item, the step that brings its entry in line (make, move, rewrite), and for every base item the
// app no longer shows, its removal (into the staging folder: nothing on disk goes for good).
// Steps whose directory is not on disk yet wait for the next round, so parents come first.
//
// Pure: the app's words come in through `shown`; a note whose words are not here waits.

import type { BaseItem, BaseWrites } from "./base";
import { noteFileText, ROOT, TRASH, type Layout, type LayoutItem } from "./layout";
import { contentReference, type DiskOp, type ExecuteAnswer, type Place } from "./shellPort";

/** One step and what the base becomes when it is done. */
export interface DiskStep {
  op: DiskOp;
  record: string;
  /** The base writes once done, given the answer's new entry id. */
  done: (answer: Extract<ExecuteAnswer, { status: "done" }>) => BaseWrites;
}

export interface DiskStepsPlan {
  steps: DiskStep[];
  /** Records already in step whose base only needs the new signature. */
  baseOnly: BaseWrites;
  /** Notes whose words are needed. */
  needs: Set<string>;
}

function expectOf(b: BaseItem): string | undefined {
  if (b.kind === "note") return b.text;
  if (b.kind === "file") return b.sha256 !== undefined && b.size !== undefined ? contentReference(b.sha256, b.size) : undefined;
  return undefined;
}

/** The contents an entry must hold: a note's file text or a file's content reference. */
function targetText(item: LayoutItem, shown: (id: string) => string | undefined): string | undefined {
  if (item.kind === "note") {
    const body = shown(item.id);
    return body === undefined ? undefined : noteFileText(item.rec, body, item.definition);
  }
  if (item.kind === "file") {
    const { sha256, size } = item.rec;
    return typeof sha256 === "string" && typeof size === "number" ? contentReference(sha256, size) : undefined;
  }
  return undefined;
}

/** Plans one round of disk steps; run them, apply their base writes, and plan again until none is left. */
export function planAppToDisk(layout: Layout, items: ReadonlyMap<string, BaseItem>, shown: (id: string) => string | undefined, skip: ReadonlySet<string> = new Set()): DiskStepsPlan {
  const plan: DiskStepsPlan = { steps: [], baseOnly: { put: {} }, needs: new Set() };
  const basePut = plan.baseOnly.put as Record<string, BaseItem>;
  const dirOf = (parent: string): string | undefined => {
    if (parent === ROOT) return "@root";
    if (parent === TRASH) return "@trash";
    const b = items.get(parent);
    return b?.kind === "folder" ? b.entry : undefined;
  };
  // Places this round will take or free, so two steps never aim at one place.
  const aimed = new Set<string>();
  const key = (p: Place): string => p.parent + "/" + p.name.toLowerCase();

  for (const item of layout.items.values()) {
    if (skip.has(item.id)) continue;
    const b = items.get(item.id);
    if (b !== undefined && b.sig === item.sig && b.kind === item.kind) continue;
    const parent = dirOf(item.parent);
    if (parent === undefined) continue;
    const to: Place = { parent, name: item.name };
    let text: string | undefined;
    if (item.kind !== "folder") {
      text = targetText(item, shown);
      if (text === undefined) {
        if (item.kind === "note") plan.needs.add(item.id);
        continue;
      }
    }
    const id = item.id;
    if (b === undefined || b.kind !== item.kind) {
      if (aimed.has(key(to))) continue;
      aimed.add(key(to));
      if (item.kind === "folder") {
        plan.steps.push({ record: id, op: { kind: "mkdir", folder: id, at: to }, done: (a) => ({ put: { [id]: { kind: "folder", entry: a.dir ?? "", parent, name: item.name, sig: item.sig } } }) });
      } else {
        const t = text as string;
        plan.steps.push({ record: id, op: { kind: "create", note: id, at: to, text: t }, done: (a) => ({ put: { [id]: withContents({ kind: item.kind, entry: a.file ?? "", parent, name: item.name, sig: item.sig }, item, t) } }) });
      }
      continue;
    }
    const from: Place = { parent: b.parent, name: b.name };
    const placeSame = from.parent === to.parent && from.name === to.name;
    const textSame = item.kind === "folder" || text === expectOf(b);
    if (placeSame && textSame) {
      basePut[id] = { ...b, sig: item.sig };
      continue;
    }
    if (!placeSame) {
      if (aimed.has(key(to))) continue;
      aimed.add(key(to));
      const next: BaseItem = { ...b, parent: to.parent, name: to.name, sig: textSame ? item.sig : "" };
      if (item.kind === "folder") plan.steps.push({ record: id, op: { kind: "movedir", folder: id, dir: b.entry, from, to }, done: () => ({ put: { [id]: next } }) });
      else {
        const expect = expectOf(b);
        if (expect === undefined) continue;
        plan.steps.push({ record: id, op: { kind: "move", note: id, file: b.entry, from, to, expect }, done: () => ({ put: { [id]: next } }) });
      }
      continue;
    }
    const expect = expectOf(b);
    if (expect === undefined) continue;
    const t = text as string;
    plan.steps.push({ record: id, op: { kind: "write", note: id, file: b.entry, at: from, expect, text: t }, done: (a) => ({ put: { [id]: withContents({ ...b, entry: a.file ?? b.entry, sig: item.sig }, item, t) } }) });
  }

  // Records the app no longer shows: files first; a directory once nothing of the base is in it.
  const holding = new Set<string>();
  for (const b of items.values()) holding.add(b.parent);
  for (const [id, b] of items) {
    if (layout.items.has(id) || skip.has(id)) continue;
    const at: Place = { parent: b.parent, name: b.name };
    if (b.kind === "folder") {
      if (holding.has(b.entry)) continue;
      plan.steps.push({ record: id, op: { kind: "rmdir", folder: id, dir: b.entry, at, forget: true }, done: () => ({ delete: [id] }) });
      continue;
    }
    const expect = expectOf(b);
    if (expect === undefined) continue;
    plan.steps.push({ record: id, op: { kind: "remove", note: id, file: b.entry, at, expect, forget: true }, done: () => ({ delete: [id] }) });
  }
  return plan;
}

function withContents(b: BaseItem, item: LayoutItem, text: string): BaseItem {
  const out: BaseItem = { ...b };
  delete out.text;
  delete out.sha256;
  delete out.size;
  delete out.owe;
  if (item.kind === "note") out.text = text;
  if (item.kind === "file") {
    out.sha256 = String(item.rec.sha256);
    out.size = Number(item.rec.size);
    out.owe = "confirm";
  }
  return out;
}
