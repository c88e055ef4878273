// ID numbers: a note directly in a library with an ID column receives the next number of that
// library's counter, in the same transaction as the change that put it there, so the number
// lands, is checked and is refused together with the change.
//
// Single-threaded; used by the thread that runs the request.

import { isPlainMap, putOwn } from "../../engine/own";
import type { Tx } from "../../engine/tx";
import { counterOf, counterValues, give, serialCounterKey, serialKeysOf, serialMark, serialValue, unheld, type Counter } from "../../serial";
import type { NotesRecord } from "../../records";
import type { Write } from "./land";

/** The counters one mutation opened: each read once, saved at the end when it changed. */
class Counters {
  private readonly open = new Map<string, { counter: Counter; at: Counter; exists: boolean }>();

  constructor(private readonly tx: Tx) {}

  get(key: string): Counter {
    let entry = this.open.get(key);
    if (entry === undefined) {
      const row = this.tx.get("serial", key);
      const counter = counterOf(row?.values);
      entry = { counter, at: counter, exists: row !== undefined };
      this.open.set(key, entry);
    }
    return entry.counter;
  }

  put(key: string, counter: Counter): void {
    const entry = this.open.get(key);
    if (entry !== undefined) entry.counter = counter;
  }

  save(): void {
    for (const [key, entry] of this.open) {
      if (entry.counter === entry.at) continue;
      const values = counterValues(entry.counter);
      if (!entry.exists && this.tx.get("serial", key) === undefined) this.tx.create("serial", key, values);
      else this.tx.set("serial", key, { last: values["last"], holes: values["holes"] });
    }
  }
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function directlyIn(record: Readonly<NotesRecord> | undefined, libraryId: string): boolean {
  return record !== undefined && record.deleted !== true && record["folderId"] === libraryId && record["libraryId"] === libraryId;
}

function propertyOf(record: Readonly<NotesRecord> | undefined, key: string): unknown {
  const properties = record?.["properties"];
  return isPlainMap(properties) && Object.prototype.hasOwnProperty.call(properties, key) ? properties[key] : undefined;
}

function markOf(record: Readonly<NotesRecord> | undefined, mark: string): number | undefined {
  const serials = record?.["serials"];
  return isPlainMap(serials) && Object.prototype.hasOwnProperty.call(serials, mark) ? serialValue(serials[mark]) : undefined;
}

/** The library's definition text: from a folder write of this mutation, else the tip. */
function libraryTextOf(tx: Tx, writes: readonly Write[], libraryId: string): unknown {
  const written = writes.find((w) => w.kind === "folder" && w.id === libraryId);
  if (written !== undefined) return written.after.deleted === true ? undefined : written.after["library"];
  const row = tx.get("folder", libraryId);
  return row === undefined || row.values["deleted"] === true ? undefined : row.values["library"];
}

/** The writes with ID numbers given to every live note directly in a library with ID columns. */
export function assignSerials(tx: Tx, writes: Write[]): Write[] {
  const counters = new Counters(tx);
  const keysByLibrary = new Map<string, string[]>();
  const out = writes.map((write) => {
    if (write.kind !== "note" || write.after.deleted === true) return write;
    const libraryId = text(write.after["libraryId"]);
    if (libraryId === undefined || write.after["folderId"] !== libraryId) return write;
    let keys = keysByLibrary.get(libraryId);
    if (keys === undefined) keysByLibrary.set(libraryId, (keys = serialKeysOf(libraryTextOf(tx, writes, libraryId), libraryId)));
    if (keys.length === 0) return write;
    let after = write.after;
    for (const key of keys) {
      const counterKey = serialCounterKey(libraryId, key);
      const mark = serialMark(libraryId, key);
      let counter = counters.get(counterKey);
      const kept = directlyIn(write.before, libraryId) ? serialValue(propertyOf(write.before, key)) : undefined;
      const carried = serialValue(propertyOf(after, key));
      const ownMark = markOf(after, mark) ?? markOf(write.before, mark);
      let number: number;
      if (carried !== undefined && (carried === ownMark || carried === kept || (carried < Number.MAX_SAFE_INTEGER && unheld(counter, carried)))) number = carried;
      else if (kept !== undefined) number = kept;
      else {
        if (counter.last >= Number.MAX_SAFE_INTEGER) tx.refuse("serial_exhausted");
        number = counter.last + 1;
      }
      counter = give(counter, number);
      counters.put(counterKey, counter);
      if (carried !== number || markOf(after, mark) !== number) {
        const properties: Record<string, unknown> = { ...(isPlainMap(after["properties"]) ? after["properties"] : {}) };
        putOwn(properties, key, number);
        const serials: Record<string, unknown> = { ...(isPlainMap(after["serials"]) ? after["serials"] : {}) };
        putOwn(serials, mark, number);
        after = { ...after, properties, serials };
      }
    }
    return after === write.after ? write : { ...write, after };
  });
  counters.save();
  return out;
}
