// Device engines for tests: engines over a memory device (its clock moved by hand; a second
// engine on the same disk name stands for another tab), a transport that must not be called,
// shelves acked on the disk, and the oracle: `Live.replay` over a fresh open of the disk, since
// what is durable is what must show.

import { hashText } from "../../hash";
import { idMinter } from "../../ids";
import type { Pend } from "../disk/contract";
import { MemoryDevice, type MemoryDisk } from "../disk/memory";
import { Live } from "../live";
import { ANYONE } from "../view";
import { kindOf, rowKey, textKey, type Row } from "../model";
import type { Actor, App } from "../run";
import { testApp } from "../testApp.test-support";
import { ON_DISK } from "../words";
import { DeviceEngine } from "./device";
import { stepFor } from "./engine";
import type { Transport } from "./transport";
import type { BootOptions } from "./types";

/** A transport for engines that do not talk to the service. */
export const noTransport: Transport = {
  commit: () => Promise.reject(new Error("test transport: no service here")),
  log: () => Promise.reject(new Error("test transport: no service here")),
  rows: () => Promise.reject(new Error("test transport: no service here")),
};

/** Ids from the device's clock and a counter: the same run makes the same ids. */
export function idsOf(device: MemoryDevice): () => string {
  let n = 0;
  return idMinter({
    now: () => device.now(),
    randomBytes: (count) => {
      n++;
      const out = new Uint8Array(count);
      for (let i = 0; i < count; i++) out[i] = (n >> (8 * (i % 4))) & 255;
      return out;
    },
  });
}

export interface TestEngine {
  engine: DeviceEngine;
  disk: MemoryDisk;
  /** Listener errors caught instead of surfacing. */
  surfaced: unknown[];
}

/** An engine over the named disk of the device (a second call on one name: another tab). */
export async function engineOn(device: MemoryDevice, name = "shelf", app: App = testApp, options: BootOptions = {}): Promise<TestEngine> {
  const disk = await device.open(name);
  const surfaced: unknown[] = [];
  const engine = await DeviceEngine.boot(disk, app, noTransport, { now: () => device.now(), newId: idsOf(device), surface: (e) => surfaced.push(e), ...options });
  return { engine, disk, surfaced };
}

/** Rows acked on the disk (and their words), as the drain would leave them. */
export function ackRows(disk: MemoryDisk, rows: readonly { row: Row; texts?: Record<string, string> }[]): void {
  const ops: { s: string; k: string; v: unknown }[] = [];
  for (const { row, texts } of rows) {
    ops.push({ s: "rows", k: rowKey(row.kind, row.id), v: row });
    for (const [field, words] of Object.entries(texts ?? {})) ops.push({ s: "texts", k: textKey(row.kind, row.id, field), v: words });
  }
  disk.writeNow(ops);
}

/** An acked note row with its body's words. */
export function ackedNote(id: string, body: string, values: Record<string, unknown> = {}, rev = 1): { row: Row; texts: Record<string, string> } {
  const nl = body.indexOf("\n");
  return {
    row: {
      kind: "note",
      id,
      values: { title: nl < 0 ? body : body.slice(0, nl), lines: body === "" ? 0 : body.split("\n").length, ...values },
      mrev: rev,
      texts: { body: { rev, hash: hashText(body) } },
    },
    texts: { body },
  };
}

/** What a fresh open of the disk shows: the acked rows with its queue replayed over them. */
export class Oracle {
  private constructor(
    readonly live: Live,
    readonly pend: Pend[],
    readonly disk: MemoryDisk,
  ) {}

  static async of(device: MemoryDevice, name = "shelf", app: App = testApp, actor: Actor = ANYONE): Promise<Oracle> {
    const disk = await device.open(name);
    const pend = [...(disk.mem.pend as Map<number, Pend>).values()].sort((a, b) => a.k - b.k);
    const meta = disk.mem.meta?.get("meta") as { device: string } | undefined;
    const acked = { rows: disk.mem.rows as Map<string, Row>, texts: disk.mem.texts as Map<string, string> };
    const live = await Live.replay(app, acked, pend.map(stepFor), meta?.device ?? "", actor);
    disk.close();
    return new Oracle(live, pend, disk);
  }

  row(kind: string, id: string): Row | undefined {
    return this.live.row(kind, id);
  }

  rows(kind: string): Row[] {
    return this.live.rows(kind);
  }

  private own(kind: string, id: string, field: string): string | undefined {
    for (let i = this.pend.length - 1; i >= 0; i--) {
      const p = this.pend[i] as Pend;
      const t = p.text;
      if (t === undefined || t.kind !== kind || t.id !== id || t.field !== field) continue;
      if (this.live.textMovedAfter(textKey(kind, id, field), p.k) || this.live.row(kind, id) === undefined) return undefined;
      return t.mine;
    }
    return undefined;
  }

  async text(kind: string, id: string, field: string): Promise<string | undefined> {
    return this.own(kind, id, field) ?? this.live.textAsync(kind, id, field);
  }

  pendingWords(kind: string, id: string, field: string): string | undefined {
    return this.own(kind, id, field) ?? this.live.textWritten(kind, id, field);
  }

  showingOwnWords(kind: string, field: string, ids: readonly string[]): string[] {
    return ids.filter((id) => {
      const shown = this.pendingWords(kind, id, field);
      if (shown === undefined) return false;
      const acked = this.live.acked.texts.get(textKey(kind, id, field));
      if (acked === shown) return false;
      const hash = this.live.acked.rows.get(rowKey(kind, id))?.texts[field]?.hash;
      return !((typeof acked === "string" || (acked as unknown) === ON_DISK) && hash !== undefined && hashText(shown) === hash);
    });
  }

  beyond(): Map<number, string> {
    const out = new Map<number, string>();
    for (const p of this.pend) {
      const ran = this.live.ranOf(p.k);
      if (ran !== undefined && "touched" in ran && ran.beyond !== undefined) out.set(p.k, ran.beyond);
    }
    return out;
  }

  /** Every row the view shows of the kinds, and each text print, keyed by row key. */
  async picture(kinds: readonly string[], app: App = testApp): Promise<Map<string, string>> {
    const out = new Map<string, string>();
    for (const kind of kinds) {
      for (const row of this.live.rows(kind)) {
        const texts: Record<string, string | undefined> = {};
        for (const field of kindOf(app.kinds, kind)?.text ?? []) texts[field] = await this.text(kind, row.id, field);
        out.set(rowKey(kind, row.id), JSON.stringify([row, texts]));
      }
    }
    return out;
  }
}

/** The same picture of an engine's reads. */
export async function pictureOf(engine: DeviceEngine, kinds: readonly string[], app: App = testApp): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  for (const kind of kinds) {
    for (const row of await engine.rows(kind)) {
      const texts: Record<string, string | undefined> = {};
      for (const field of kindOf(app.kinds, kind)?.text ?? []) texts[field] = await engine.text(kind, row.id, field);
      out.set(rowKey(kind, row.id), JSON.stringify([row, texts]));
    }
  }
  return out;
}

export { MemoryDevice };
