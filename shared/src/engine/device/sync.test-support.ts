// Sync tests without a network: a door run in-process over a memory door store as the engine's
// transport, a scripted transport that answers given statuses and bodies before handing calls
// on, and engines booted over them on memory disks.

import { hashText } from "../../hash";
import { commit, offlineDoor, type CommitRequest } from "../commit";
import { MemoryDevice } from "../disk/memory";
import { MemoryDoor } from "../memoryDoor.test-support";
import { rowKey, textKey, type Row } from "../model";
import { MemorySource } from "../memorySource.test-support";
import type { App } from "../run";
import { testApp } from "../testApp.test-support";
import { DeviceEngine } from "./device";
import { idsOf } from "./engine.test-support";
import type { Transport, TransportAnswer } from "./transport";

export const DOOR_NOW = 1_800_000_000_000;

/** A door in this process: the log, listing and whole reads of one shelf. */
export class LocalDoor {
  readonly door: MemoryDoor;
  actor = { uid: "u1", role: "owner" };
  constructor(readonly app: App = testApp) {
    this.door = new MemoryDoor(app.kinds);
  }

  transport(): Transport {
    return {
      commit: (body) => offlineDoor(() => commit(this.door, this.app, JSON.parse(body) as CommitRequest, this.actor, hashText(body), () => DOOR_NOW, {})),
      log: async (after) => {
        if (after < this.door.floor) return { status: 200, body: { entries: [], seq: this.door.seq, bootstrap: true } };
        return { status: 200, body: { entries: this.door.after(after).slice(0, 500), seq: this.door.seq } };
      },
      rows: async () => ({ status: 200, body: { seq: this.door.seq, rows: [...this.door.source.rows.values()].map((row) => this.item(row)), nextCursor: null } }),
      rowsWhole: async (kind, ids) => {
        const rows: unknown[] = [];
        const absent: string[] = [];
        for (const id of ids) {
          const row = this.door.source.rows.get(rowKey(kind, id));
          if (row === undefined) absent.push(id);
          else rows.push(this.item(row));
        }
        return { status: 200, body: { rows, absent, rest: [] } };
      },
    };
  }

  private item(row: Row): { row: Row; texts: Record<string, string> } {
    const texts: Record<string, string> = {};
    for (const field of Object.keys(row.texts)) texts[field] = this.door.source.text(row.kind, row.id, field) ?? "";
    return { row, texts };
  }

  rows(): string {
    return this.door.source.plainCopy().dump();
  }
}

export type Scripted = TransportAnswer | Error | ((body: string) => TransportAnswer | Promise<TransportAnswer>);

/** A transport that answers commits from a script first, then from the transport beneath. */
export function scripted(under: Transport): Transport & { script: Scripted[]; sent: string[] } {
  const script: Scripted[] = [];
  const sent: string[] = [];
  return {
    ...under,
    script,
    sent,
    commit: async (body) => {
      sent.push(body);
      const next = script.shift();
      if (next === undefined) return under.commit(body);
      if (next instanceof Error) throw next;
      return typeof next === "function" ? next(body) : next;
    },
  };
}

/** An engine over a memory disk with the transport given. */
export async function syncEngine(net: Transport, device = new MemoryDevice(), name = "shelf", app: App = testApp, newId?: () => string): Promise<{ engine: DeviceEngine; device: MemoryDevice }> {
  const disk = await device.open(name);
  const engine = await DeviceEngine.boot(disk, app, net, { now: () => device.now(), newId: newId ?? idsOf(device), surface: () => undefined });
  return { engine, device };
}

/** A device's acked rows and words in the door's dump form. */
export function dumpOf(engine: DeviceEngine): string {
  const source = new MemorySource(engine.app.kinds);
  for (const row of engine.rowsMap.values()) {
    source.putRow(row);
    for (const field of Object.keys(row.texts)) {
      const words = engine.textsMap.get(textKey(row.kind, row.id, field));
      if (typeof words === "string") source.putText(row.kind, row.id, field, words);
    }
  }
  return source.plainCopy().dump();
}
