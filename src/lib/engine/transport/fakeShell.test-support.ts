// A small stand-in for the shell's side of both roads, for the client's unit tests: ping,
// page, the files methods over a map, and a mirror scan that answers a chosen number of bytes.
// It keeps the native side's rules that the client depends on: slot capacities, the spill
// rule, held replies per source and the frames.

import type { NativeBridge } from "./roads";
import { Method, PAGE_SIZE, PayloadWriter, readU64 } from "./roadFrames";

const CAPS = [12_582_912, 8_388_608, 262_144, 262_144, 262_144, 262_144];
const INVOKE_SOURCE = 0xffffffff;
const text = new TextEncoder();

type Result = { ok: Uint8Array } | { err: string };

export class FakeShell implements NativeBridge {
  readonly stored = new Map<string, Uint8Array>();
  readonly parts = new Map<string, Uint8Array>();
  readonly held = new Map<string, Uint8Array>();
  readonly calls: string[] = [];
  readonly slotsRung: number[] = [];
  scanBytes = 0;
  failCommit = false;
  generation = 1;
  // Whether a new generation may start (init answers) after the current one ended.
  initRefused = false;
  private live = true;
  private busy = CAPS.map(() => false);

  async invoke(command: string, args?: unknown): Promise<unknown> {
    this.calls.push(command);
    if (command === "transport_info") {
      return { fast: true, whyNot: null, slotCaps: CAPS, pageMax: PAGE_SIZE, carrier: "scheme", route: "/__tg/road/" };
    }
    if (command === "files_remove") return null;
    if (command !== "transport_call" || !(args instanceof Uint8Array)) throw `Command ${command} not found`;
    const view = new DataView(args.buffer, args.byteOffset, args.byteLength);
    const [method, id] = [view.getUint32(0, true), view.getUint32(4, true)];
    const served = this.serve(INVOKE_SOURCE, method, args.subarray(8));
    if ("err" in served) throw served.err;
    const answer = served.ok;
    const first = answer.subarray(0, PAGE_SIZE);
    if (answer.length > PAGE_SIZE) this.held.set(`${INVOKE_SOURCE}/${id}`, answer);
    const out = new PayloadWriter().u64(answer.length).bytes(first).finish();
    return out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength);
  }

  async route(path: string, init: RequestInit): Promise<Response> {
    const url = new URL(path, "tg-app://localhost");
    if (url.pathname === "/__tg/road/init") {
      if (this.initRefused) return new Response("E_ACCESSDENIED", { status: 403 });
      if (!this.live) {
        this.generation += 1;
        this.live = true;
      }
      const notices = CAPS.map((cap, slot) => JSON.stringify({ t: "tg-transport", g: this.generation, slot, cap }));
      return new Response(notices.join(""), { headers: { "X-TG-Road-Token": this.token() } });
    }
    if (!this.live || url.searchParams.get("token") !== this.token()) {
      return new Response("E_ACCESSDENIED", { status: 403 });
    }
    const q = (name: string) => Number(url.searchParams.get(name));
    const [slot, id, method] = [q("slot"), q("id"), q("method")];
    const body = new Uint8Array(init.body as ArrayBuffer);
    const cap = CAPS[slot] ?? 0;
    if (body.length !== q("len") || body.length > cap) return new Response("E_INVALIDARG", { status: 400 });
    if (this.busy[slot]) throw new Error(`slot ${slot} rung while in use`);
    this.busy[slot] = true;
    this.slotsRung.push(slot);
    await new Promise((resolve) => setTimeout(resolve, 1));
    this.busy[slot] = false;
    const served = this.serve(this.generation, method, body);
    const g = this.generation;
    if ("err" in served) return new Response(JSON.stringify({ t: "tg-transport", g, r: id, err: served.err }));
    const answer = served.ok;
    let placed = answer;
    if (answer.length > cap) {
      this.held.set(`${g}/${id}`, answer);
      placed = cap >= PAGE_SIZE ? answer.subarray(0, PAGE_SIZE) : new Uint8Array();
    }
    const frame = JSON.stringify({ t: "tg-transport", g, r: id, len: placed.length, total: answer.length });
    return new Response(new PayloadWriter().bytes(text.encode(frame)).bytes(placed).finish() as Uint8Array<ArrayBuffer>);
  }

  // What a navigation the shell refused does: the page stays, its generation is over.
  endGeneration(): void {
    this.live = false;
  }

  private token(): string {
    return `t0ken${this.generation}`;
  }

  private serve(source: number, method: number, body: Uint8Array): Result {
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    const key = () => new TextDecoder().decode(body.subarray(4, 4 + view.getUint32(0, true)));
    const after = () => 4 + view.getUint32(0, true);
    switch (method) {
      case Method.ping:
        return { ok: body.slice() };
      case Method.page: {
        const name = `${source}/${view.getUint32(0, true)}`;
        const reply = this.held.get(name);
        if (!reply) return { err: "no reply is held under that id" };
        const start = view.getUint32(4, true) * PAGE_SIZE;
        if (start >= reply.length) return { err: "no such page" };
        const end = Math.min(reply.length, start + PAGE_SIZE);
        if (end === reply.length) this.held.delete(name);
        return { ok: reply.subarray(start, end) };
      }
      case Method.filesWrite: {
        const offset = readU64(body, after());
        const part = offset === 0 ? new Uint8Array() : this.parts.get(key());
        if (!part || part.length !== offset) return { err: "a slice out of order" };
        const grown = new PayloadWriter().bytes(part).bytes(body.subarray(after() + 8)).finish().slice();
        this.parts.set(key(), grown);
        return { ok: new PayloadWriter().u64(grown.length).finish() };
      }
      case Method.filesCommit: {
        const part = this.parts.get(key());
        if (this.failCommit || !part || part.length !== readU64(body, after())) return { err: "commit refused" };
        this.stored.set(key(), part);
        this.parts.delete(key());
        return { ok: new Uint8Array() };
      }
      case Method.filesAbort:
        this.parts.delete(key());
        return { ok: new Uint8Array() };
      case Method.filesRead: {
        const file = this.stored.get(key());
        if (!file) return { err: "No such file or directory" };
        const offset = readU64(body, after());
        const length = Math.min(view.getUint32(after() + 8, true), PAGE_SIZE);
        return { ok: new PayloadWriter().u64(file.length).bytes(file.subarray(offset, offset + length)).finish().slice() };
      }
      case Method.mirrorScan:
        return { ok: patterned(this.scanBytes) };
      default:
        return { err: "no such method" };
    }
  }
}

export function patterned(size: number, seed = 7): Uint8Array {
  const words = new Uint32Array(Math.ceil(size / 4));
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < words.length; i += 1) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    words[i] = x;
  }
  return new Uint8Array(words.buffer, 0, size);
}
