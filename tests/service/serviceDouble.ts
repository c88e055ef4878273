// The loopback service double: the engine's own door over in-memory shelves, behind a real HTTP
// server on 127.0.0.1, standing in for the service in tests. A test double for Node only: never
// shipped, loopback only; what it holds outlives it only in an optional snapshot file.
//
// Usage, in-process:
//   const double = await startServiceDouble({ port: 0, app: testApp,
//     sessions: { TOKEN: "u1" }, shelves: [{ id: "0ABCDEFGHJKMN", members: { u1: "owner" } }] });
//   double.api / double.files / double.uploads / double.ws / double.control (origins), double.token (control token),
//   double.ctl (the same controls in-process), await double.close();
// As a process (bundled at test time by `bundleServiceDouble`):
//   node build/tests/service-double.mjs --port 0 --app test|notes [--person-app marks] --session ID=UID --shelf SHELF:UID:ROLE
//     [--grant SHELF:UID:FOLDER=LEVEL (FOLDER "root" for the shelf's root)]
//   [--files-port 0 | --next-ports] [--origin https://app.example] [--tls-key k.pem --tls-cert c.pem]
//   [--compact-frames] [--snapshot FILE] [--entry-limit BYTES --request-limit BYTES]
//   prints one JSON line {api, ws, files, uploads, control, token} and serves until SIGTERM or until its
//   standard input closes; a flag it cannot use or a port it cannot bind ends it with
//   "service double: …" on standard error and exit status 2. Control over HTTP: POST {control}/<name> with "authorization: Bearer
//   <token>" and a JSON body; names as in `Controls`.

import { createHash } from "node:crypto";
import { createServer as createHttp, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttps } from "node:https";
import type { AddressInfo } from "node:net";
import { deflateRawSync, inflateRawSync } from "node:zlib";
import { commit, requestErrorBody, type CommitRequest } from "../../shared/src/engine/commit";
import { ROWS_WHOLE_MAX, RequestError, type Entry, type Mutation, type RunLimits } from "../../shared/src/engine/model";
import type { App } from "../../shared/src/engine/run";
import { resolveUploads } from "../../shared/src/engine/uploads";
import { MAY_GO_AHEAD } from "../../shared/src/engine/device/requests";
import { WIRE_ASK_HEADER, WIRE_CONTENT_TYPE, WIRE_ENCODING, wireDictionary } from "../../shared/src/engine/wire";
import { hashText, sha256HexUtf8 } from "../../shared/src/hash";
import { isShelfIdShape } from "../../shared/src/shelfId";
import { isPersonShelf } from "../../shared/src/marks/marks";
import { MARKS_PURGE_ROLE } from "../../shared/src/marksApp/app";
import { burialCommitOver, type BurialCommit, type NotesBurials } from "../../shared/src/notesApp/burial";
import { engineSockets } from "./engineSocket";
import { Faults, type Fault, type FaultKind } from "./faults";
import { FileBytes } from "./fileBytes";
import { framedEntries } from "./frames";
import { leanEntries } from "./lean";
import { listPage, wholeRows } from "./listing";
import { Accounts, accountRoute, type AccountSpec } from "./accounts";
import { People, token, type Shelf, type ShelfSpec } from "./shelves";
import { readSnapshot, writeSnapshot } from "./snapshot";

export const UPLOAD_PACKED_MAX = 48 * 1024 * 1024;
const BODY_MAX = 96 * 1024 * 1024;
const LOG_PAGE = 500;
/** The uid the service's purge goes by in a person's shelf. */
const PURGE_UID = "purge";

export interface DoubleOptions {
  port?: number;
  /** A second port for the files origin; without it, files are served under /files on the API port. */
  filesPort?: number;
  /**
   * The files origin on the API port + 1 and signed uploads on + 2, as a developer build's loopback
   * network record expects them (so that its gates between the three hold against the double).
   */
  nextPorts?: boolean;
  app: App;
  /** The app a person's own shelf ("USER#" and the person's id) runs; none: `app`. */
  personApp?: App;
  /** Bearer token -> uid. */
  sessions?: Record<string, string>;
  shelves?: ShelfSpec[];
  /** Accounts the sign-in doors know; a shelf's `name` is what the account's list shows. */
  accounts?: AccountSpec[];
  /** Origins allowed by CORS (the desktop page's "tg-app://localhost" when none are given). */
  origins?: string[];
  tls?: { key: string | Buffer; cert: string | Buffer };
  now?: () => number;
  /** How often the engine socket pings (30 s by default). */
  pingMs?: number;
  /** The door's limits on one entry and on a request's entries (the service's by default). */
  entryLimits?: RunLimits;
  /** Push entries in the compact form the service sends, leaving to the device what it can fill. */
  compactFrames?: boolean;
  /** A file that keeps the sessions and shelves across a restart: taken up at start when it exists, written after each change. */
  snapshot?: string;
  /**
   * Bury as the service does: after a commit whose entries decide a burial, each owed root is
   * buried through the door as the burier (device "BURY"), and the sockets hear of every page.
   */
  burials?: NotesBurials;
}

export interface JournalLine {
  route: string;
  status: number;
  note?: string;
}

export interface ServiceDouble {
  api: string;
  ws: string;
  /** Where signed uploads go: the files origin, or the API port + 2 with `nextPorts`. */
  uploads: string;
  files: string;
  control: string;
  token: string;
  ctl: Controls;
  close(): Promise<void>;
}

type Answer = { status: number; body?: unknown; wire?: boolean; raw?: Buffer; type?: string; headers?: Record<string, string> };
class Dropped extends Error {}
/** A request body past its cap: answered 413 and the connection closed, the rest never read. */
class TooLarge extends Error {}

export interface Controls {
  addSession(a: { token: string; uid: string }): void;
  endSession(a: { token: string }): void;
  /** Ends every session of a person. */
  endSessionsOf(a: { uid: string }): void;
  addShelf(a: ShelfSpec): void;
  /** Sets or removes a member; a reader's `grants` (folder id, "" the root, -> level) replace its earlier ones. */
  setMember(a: { shelf: string; uid: string; role?: string | null; grants?: Record<string, string> }): void;
  /** Tells the shelf that a file's bytes reached the store: the notes app's fact `blobLanded`. */
  landBlob(a: { shelf: string; sha256: string }): void;
  deleteShelf(a: { shelf: string }): void;
  /** Lets the service's purge into a person's own shelf under a session of its own. */
  addPurge(a: { shelf: string; token: string }): void;
  setClock(a: { now: number | null }): void;
  log(a: { shelf: string }): { seq: number; floor: number; entries: Entry[]; rows: string };
  trim(a: { shelf: string; floor: number }): void;
  journal(): JournalLine[];
  fault(a: Fault): void;
  clearFaults(): void;
  /** The open engine sockets, in the order opened. */
  sockets(): { shelf: string; device: string; uid: string }[];
  /** Closes the engine sockets of a shelf (or all) with a code and reason. */
  closeSockets(a: { shelf?: string; code: number; reason?: string }): void;
  /** Tells the shelf's sockets to pull ("p"). */
  pushPull(a: { shelf: string }): void;
  /** While on, the sockets hear of no new entries ("e"); heartbeats are still answered. */
  mutePushes(a: { on: boolean }): void;
  /** Log pages of the shelf say a listing is cheaper than reading on. */
  setListCheaper(a: { shelf: string; on: boolean }): void;
  /** The listing cursors given are no longer taken: a page asked from one answers 400. */
  expireCursors(a: { cursors: string[] }): void;
  /**
   * The account's storage is full (limit null: no longer): a commit holding any change that may
   * not go ahead answers 409 "storage_full" {used, limit, landed 0}; deletes still land.
   */
  storageLimit(a: { limit: number | null; used?: number }): void;
  /** An account the sign-in doors know; answers its uid. */
  addAccount(a: AccountSpec): { uid: string };
  /** Who the provider's start signs in (by e-mail). */
  setProviderPerson(a: { provider: string; email: string }): void;
  /** A provider code bound to a PKCE challenge, as the provider's redirect would carry it. */
  providerCode(a: { challenge: string; email?: string }): { code: string };
  /** The last mail code sent to an address. */
  mailCode(a: { email: string }): { code: string | null };
  /** Holds the shelf's burials (a burial under way stops after its page) or lets them run again. */
  holdBurials(a: { shelf: string; on: boolean }): void;
  /** Runs the shelf's owed burials now, held or not, and answers once they are done. */
  buryNow(a: { shelf: string }): Promise<{ entries: number }>;
  /** Puts a file's bytes (base64) in the file service, read back at "<files>/<shelf>/b/<sha256>". */
  putFileBytes(a: { shelf: string; sha256: string; base64: string }): void;
  /** The file service answers 451 for a content (or no longer). */
  withholdFile(a: { shelf: string; sha256: string; on: boolean }): void;
  /** The file service's reads of bytes answered, as "<shelf>/<sha256>". */
  fileReads(): string[];
}

export async function startServiceDouble(options: DoubleOptions): Promise<ServiceDouble> {
  let clockAt: number | null = null;
  const now = (): number => clockAt ?? (options.now ?? Date.now)();
  const people = new People(options.app.kinds, now, options.entryLimits, options.personApp?.kinds);
  if (options.snapshot !== undefined) readSnapshot(options.snapshot, people);
  for (const [t, uid] of Object.entries(options.sessions ?? {})) people.sessions.set(t, uid);
  // A shelf the snapshot brought back keeps what it held; the options add the others.
  for (const s of options.shelves ?? []) if (!people.shelves.has(s.id)) people.addShelf(s);
  const accounts = new Accounts(people, now);
  for (const a of options.accounts ?? []) accounts.add(a);
  for (const s of options.shelves ?? []) if (s.name !== undefined) accounts.nameShelf(s.id, s.name);
  const keep = (): void => {
    if (options.snapshot !== undefined) writeSnapshot(options.snapshot, people);
  };
  const faults = new Faults();
  const fileBytes = new FileBytes(now);
  const journal: JournalLine[] = [];
  const controlToken = token();
  const refusedNames = new Map<string, string>();
  const cheaper = new Set<string>();
  const expired = new Set<string>();
  let storage: { used: number; limit: number } | undefined;
  const withFaults = (inner: App): App => ({
    ...inner,
    check: async (mutation, actor, reader) => {
      const word = refusedNames.get(mutation.name);
      if (word !== undefined) return word;
      return inner.check?.(mutation, actor, reader);
    },
  });
  const app = withFaults(options.app);
  const personApp = options.personApp === undefined ? undefined : withFaults(options.personApp);
  const appOf = (shelf: Shelf): App => (personApp !== undefined && isPersonShelf(shelf.id) ? personApp : app);
  const sockets = engineSockets({
    takeTicket: (t) => {
      const ticket = people.tickets.get(t);
      people.tickets.delete(t);
      return ticket;
    },
    seqOf: (id) => people.shelves.get(id)?.door.seq ?? 0,
    now,
    journal: (status, note) => void journal.push(note === undefined ? { route: "ws", status } : { route: "ws", status, note }),
    ...(options.pingMs === undefined ? {} : { pingMs: options.pingMs }),
  });
  const shelfOf = (id: string): Shelf => {
    const shelf = people.shelves.get(id);
    if (shelf === undefined) throw new RequestError(403, "member");
    return shelf;
  };
  /** Tells the shelf's sockets of new entries (all but the sender's, who has them in its answer). */
  let muted = false;
  const tell = (shelf: Shelf, entries: readonly Entry[], sender?: string): void => {
    if (entries.length === 0 || muted) return;
    const first = (entries[0] as Entry).seq;
    const last = (entries[entries.length - 1] as Entry).seq;
    sockets.push(
      shelf.id,
      (to) => {
        const e = framedEntries(entries as Entry[], people.kindsOf(shelf.id), options.compactFrames === true, to.known);
        // A device that held the seq just before these holds them too once it lands them.
        if (to.known === first - 1) to.known = last;
        return { t: "e", e };
      },
      sender,
    );
  };
  const factsOf = (shelf: Shelf): Record<string, unknown> =>
    appOf(shelf) === app ? { blobLanded: (sha256: string): boolean => shelf.blobs.has(sha256) } : { serviceClock: true };

  // Burials run one at a time per shelf, after the commit that decided them has answered.
  const heldBurials = new Set<string>();
  const burialChains = new Map<string, Promise<number>>();
  const burialApp = options.burials === undefined ? undefined : withFaults(options.burials.app);
  const runBurials = (shelf: Shelf, force = false): Promise<number> => {
    const burials = options.burials;
    if (burials === undefined || burialApp === undefined || (!force && heldBurials.has(shelf.id))) return Promise.resolve(0);
    const stop = (): boolean => shelf.door.deleted || (!force && heldBurials.has(shelf.id));
    const inner = burialCommitOver(shelf.door, burialApp, now, factsOf(shelf));
    let landed = 0;
    const telling: BurialCommit = async (name, args) => {
      const before = shelf.door.seq;
      const entry = await inner(name, args);
      const fresh = shelf.door.log.slice(before);
      landed += fresh.length;
      tell(shelf, fresh);
      keep();
      return entry;
    };
    const next = (burialChains.get(shelf.id) ?? Promise.resolve(0))
      .then(async () => {
        for (const root of burials.owed(shelf.door.source)) {
          if (stop()) break;
          await burials.bury(root, shelf.door.source, telling, { stop });
        }
        return landed;
      })
      .catch((e: unknown) => {
        journal.push({ route: "bury", status: 500, note: e instanceof Error ? e.message : String(e) });
        return landed;
      });
    burialChains.set(shelf.id, next);
    return next;
  };

  const ctl: Controls = {
    addSession: ({ token: t, uid }) => void people.sessions.set(t, uid),
    endSession: ({ token: t }) => void people.sessions.delete(t),
    endSessionsOf: ({ uid }) => {
      for (const [t, u] of [...people.sessions]) if (u === uid) people.sessions.delete(t);
    },
    addShelf: (s) => {
      people.addShelf(s);
      if (s.name !== undefined) accounts.nameShelf(s.id, s.name);
    },
    setMember: ({ shelf, uid, role, grants }) => {
      const s = shelfOf(shelf);
      if (typeof role === "string") s.members.set(uid, role);
      else {
        s.members.delete(uid);
        s.grants.delete(uid);
      }
      if (grants !== undefined) s.grants.set(uid, { ...grants });
    },
    putFileBytes: ({ shelf, sha256, base64 }) => fileBytes.put(shelf, sha256, Buffer.from(base64, "base64")),
    withholdFile: ({ shelf, sha256, on }) => fileBytes.withhold(shelf, sha256, on),
    fileReads: () => [...fileBytes.reads],
    landBlob: ({ shelf, sha256 }) => {
      if (typeof sha256 !== "string") throw new Error("landBlob takes a sha256");
      shelfOf(shelf).blobs.add(sha256.trim().toLowerCase());
    },
    deleteShelf: ({ shelf }) => void (shelfOf(shelf).door.deleted = true),
    addPurge: ({ shelf, token: t }) => {
      if (!isPersonShelf(shelf)) throw new Error("addPurge takes a person's own shelf");
      people.ownShelf(shelf.slice("USER#".length)).members.set(PURGE_UID, MARKS_PURGE_ROLE);
      people.sessions.set(t, PURGE_UID);
    },
    setClock: ({ now: at }) => void (clockAt = at),
    log: ({ shelf }) => {
      const d = shelfOf(shelf).door;
      return { seq: d.seq, floor: d.floor, entries: d.log.slice(), rows: d.source.dump() };
    },
    trim: ({ shelf, floor }) => void (shelfOf(shelf).door.floor = floor),
    journal: () => journal.slice(),
    fault: (f) => {
      if (f.kind === "refuseName") refusedNames.set(f.name, f.word);
      else faults.add(f);
    },
    clearFaults: () => {
      faults.clear();
      refusedNames.clear();
    },
    sockets: () => sockets.open().map(({ shelf, device, uid }) => ({ shelf, device, uid })),
    closeSockets: ({ shelf, code, reason }) => sockets.closeSockets(shelf, code, reason ?? ""),
    pushPull: ({ shelf }) => sockets.push(shelf, { t: "p" }),
    mutePushes: ({ on }) => void (muted = on === true),
    setListCheaper: ({ shelf, on }) => void (on ? cheaper.add(shelf) : cheaper.delete(shelf)),
    expireCursors: ({ cursors }) => {
      for (const c of cursors) if (typeof c === "string") expired.add(c);
    },
    storageLimit: ({ limit, used }) => {
      if (limit === null || limit === undefined) storage = undefined;
      else if (typeof limit !== "number" || !Number.isFinite(limit) || limit < 0) throw new Error("storageLimit takes a limit in bytes, or null");
      else storage = { limit, used: typeof used === "number" && Number.isFinite(used) ? used : limit };
    },
    addAccount: (a) => ({ uid: accounts.add(a) }),
    setProviderPerson: ({ provider, email }) => accounts.setProviderPerson(provider, email),
    providerCode: ({ challenge, email }) => ({ code: accounts.providerCode(challenge, email) }),
    mailCode: ({ email }) => ({ code: accounts.mailCode(email) ?? null }),
    holdBurials: ({ shelf, on }) => {
      shelfOf(shelf);
      if (on) heldBurials.add(shelf);
      else heldBurials.delete(shelf);
    },
    buryNow: async ({ shelf }) => ({ entries: await runBurials(shelfOf(shelf), true) }),
  };

  const allowed = new Set(options.origins ?? ["tg-app://localhost"]);
  const cors = (req: IncomingMessage, res: ServerResponse): void => {
    const origin = req.headers.origin;
    if (typeof origin === "string" && allowed.has(origin)) {
      res.setHeader("access-control-allow-origin", origin);
      res.setHeader("access-control-allow-credentials", "true");
      res.setHeader("access-control-allow-headers", "authorization, content-type, x-shelf-id, x-session-transport, x-tg-wire");
      res.setHeader("access-control-allow-methods", "GET, POST, PUT, OPTIONS");
      res.setHeader("access-control-expose-headers", "x-shelf-download");
      res.setHeader("vary", "origin");
    }
  };

  // Idle connections are kept a minute, not Node's five seconds. A test's device and the double
  // share one event loop: when a long step blocks it past five seconds, the server's idle timer
  // and the client's reuse of that connection come due together, and the next request met a
  // reset socket ("retry") on a loaded machine.
  const IDLE_MS = 60_000;
  const make = (handler: (req: IncomingMessage, res: ServerResponse) => void): Server => {
    const server = options.tls === undefined ? createHttp(handler) : createHttps({ key: options.tls.key, cert: options.tls.cert }, handler);
    server.keepAliveTimeout = IDLE_MS;
    server.headersTimeout = IDLE_MS + 1000;
    return server;
  };
  const scheme = options.tls === undefined ? "http" : "https";
  let filesBase = "";
  let uploadsBase = "";

  const handle = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    cors(req, res);
    if (req.method === "OPTIONS") return void res.writeHead(204).end();
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const path = url.pathname;
    let route = path;
    try {
      let answer: Answer;
      if (path.startsWith("/files/")) {
        route = "put";
        answer = await storePut(req, path.slice("/files/".length));
      } else if (FileBytes.handles(req.method ?? "GET", path)) {
        route = "fileBytes";
        answer = fileBytes.read(path, req.headers.authorization);
      } else if (path.startsWith("/control/")) {
        route = "control";
        answer = await control(req, path.slice("/control/".length));
      } else if (accounts.handles(req.method ?? "GET", path)) {
        route = accountRoute(path);
        answer = await accountDoor(req, url, route);
      } else if (path.startsWith("/api/")) {
        route = routeName(path);
        answer = await apiRoute(req, url, route);
      } else answer = { status: 404, body: { code: "not_found" } };
      if (req.method === "POST" || req.method === "PUT") keep();
      send(res, answer);
      journal.push({ route, status: answer.status });
    } catch (e) {
      if (e instanceof Dropped) {
        journal.push({ route, status: 0, note: "dropped" });
        keep();
        req.socket.destroy();
        return;
      }
      if (e instanceof TooLarge) {
        journal.push({ route, status: 413, note: "body past its cap" });
        refuseUnread(req, res, { status: 413, body: { code: "too_large" } });
        return;
      }
      journal.push({ route, status: 500, note: e instanceof Error ? e.message : String(e) });
      if (!res.headersSent) send(res, { status: 500, body: { code: "internal" } });
    }
  };

  // The account doors, with the faults put on their route.
  const accountDoor = async (req: IncomingMessage, url: URL, route: string): Promise<Answer> => {
    const raw = req.method === "POST" ? await readBody(req, 1024 * 1024) : Buffer.alloc(0);
    const auth = req.headers.authorization;
    const struck = faults.strike(route, typeof auth === "string" && auth.startsWith("Bearer ") ? people.sessions.get(auth.slice(7)) : undefined);
    const delay = struck.find((f): f is Extract<FaultKind, { kind: "delay" }> => f.kind === "delay");
    if (delay !== undefined) await new Promise((r) => setTimeout(r, delay.ms));
    if (struck.some((f) => f.kind === "dropBefore")) throw new Dropped();
    const status = struck.find((f): f is Extract<FaultKind, { kind: "status" }> => f.kind === "status");
    if (status !== undefined) return { status: status.status, body: status.body ?? {} };
    let body: Record<string, unknown> = {};
    try {
      const parsed: unknown = raw.length === 0 ? {} : JSON.parse(raw.toString("utf8"));
      if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) body = parsed as Record<string, unknown>;
      else return { status: 400, body: { error: "shape" } };
    } catch {
      return { status: 400, body: { error: "shape" } };
    }
    const answer = accounts.answer(req.method ?? "GET", url, req.headers.authorization, body);
    if (struck.some((f) => f.kind === "dropAfter")) throw new Dropped();
    return { status: answer.status, body: answer.body, ...(answer.headers === undefined ? {} : { headers: answer.headers }) };
  };

  const routeName = (path: string): string => {
    const names: Record<string, string> = {
      "/api/shelf/commit": "commit",
      "/api/shelf/commit/upload": "upload",
      "/api/shelf/entries": "entries",
      "/api/shelf/list": "list",
      "/api/shelf/row": "row",
      "/api/shelf/socket": "socket",
      "/api/files/session": "filesSession",
      "/api/files/landed": "filesLanded",
    };
    return Object.prototype.hasOwnProperty.call(names, path) ? (names[path] as string) : path;
  };

  const apiRoute = async (req: IncomingMessage, url: URL, route: string): Promise<Answer> => {
    // Who asks and for what shelf are known from the headers: a body is read only for a member.
    const auth = req.headers.authorization;
    const uid = typeof auth === "string" && auth.startsWith("Bearer ") ? people.sessions.get(auth.slice(7)) : undefined;
    if (uid === undefined) return unread(req, { status: 401, body: { code: "session" } });
    const shelfHeader = req.headers["x-shelf-id"];
    const shelfId = typeof shelfHeader === "string" ? shelfHeader : "";
    let shelf: Shelf | undefined;
    if (shelfId === "USER#" + uid) shelf = people.ownShelf(uid);
    else if (isPersonShelf(shelfId)) shelf = people.shelves.get(shelfId);
    else if (isShelfIdShape(shelfId)) shelf = people.shelves.get(shelfId);
    const role = shelf?.members.get(uid);
    if (shelf === undefined || role === undefined) return unread(req, { status: 403, body: { code: "member" } });
    if (shelf.door.deleted) return unread(req, { status: 410, body: { code: "shelf_deleted" } });
    const body = req.method === "POST" || req.method === "PUT" ? await readBody(req, BODY_MAX) : Buffer.alloc(0);
    const struck = faults.strike(route, uid);
    const has = <K extends FaultKind["kind"]>(k: K): Extract<FaultKind, { kind: K }> | undefined =>
      struck.find((f) => f.kind === k) as Extract<FaultKind, { kind: K }> | undefined;
    const delay = has("delay");
    if (delay !== undefined) await new Promise((r) => setTimeout(r, delay.ms));
    if (has("dropBefore") !== undefined) throw new Dropped();
    const status = has("status");
    if (status !== undefined) return { status: status.status, body: status.body ?? { code: status.status === 503 ? "busy" : "fault" } };
    if (has("storageFull") !== undefined) return { status: 409, body: { code: "storage_full", used: 1, limit: 1, landed: 0 } };
    const lose = has("loseClaims");
    if (lose !== undefined) shelf.door.loseClaims += lose.n;
    const wire = req.headers[WIRE_ASK_HEADER] === WIRE_ENCODING;
    const run = (): Promise<Answer> => serve(route, url, body, shelf as Shelf, uid, role, wire, struck);
    if (has("twice") !== undefined) await run();
    const answer = await run();
    if (has("dropAfter") !== undefined) throw new Dropped();
    if (has("badWire") !== undefined) return { status: 200, raw: Buffer.from("not a deflate stream"), type: WIRE_CONTENT_TYPE };
    const mangle = has("mangle");
    if (mangle !== undefined && answer.status === 200) return { ...answer, wire: false, body: mangled(answer.body, mangle.seed ?? 1) };
    return answer;
  };

  const serve = async (route: string, url: URL, body: Buffer, shelf: Shelf, uid: string, role: string, wire: boolean, struck: readonly FaultKind[] = []): Promise<Answer> => {
    const q = url.searchParams;
    const partial = struck.find((f): f is Extract<FaultKind, { kind: "landPartial" }> => f.kind === "landPartial");
    const dropFate = struck.find((f): f is Extract<FaultKind, { kind: "dropFate" }> => f.kind === "dropFate");
    switch (route) {
      case "filesSession":
        return fileBytes.session(shelf.id);
      case "filesLanded":
        return fileBytes.landed(shelf.id, q.get("sha256"));
      case "commit": {
        let request: CommitRequest;
        try {
          request = JSON.parse(body.toString("utf8")) as CommitRequest;
        } catch {
          return { status: 400, body: { code: "shape" } };
        }
        try {
          if (typeof request !== "object" || request === null) throw new RequestError(400, "shape");
          if (storage !== undefined && Array.isArray(request.mutations) && request.mutations.some((m) => !MAY_GO_AHEAD.has((m as { name?: unknown }).name as string))) {
            const detail = { used: storage.used, limit: storage.limit, landed: 0 };
            return { status: 409, body: { code: "storage_full", detail, ...detail } };
          }
          const digest = hashText(body.toString("utf8"));
          const resolved = resolveUploads(request, (d) => people.upload(shelf, d));
          const grants = shelf.grants.get(uid);
          const actor = grants === undefined ? { uid, role } : { uid, role, grants };
          const facts = factsOf(shelf);
          if (partial !== undefined) {
            // The door ran only the first n changes before it failed: the turn keeps what landed.
            const cut = await commit(shelf.door, appOf(shelf), { ...resolved, mutations: resolved.mutations.slice(0, partial.n) }, actor, digest, now, facts);
            const seqs = cut.entries.map((e) => e.seq);
            const detail: Record<string, unknown> = seqs.length === 0 ? {} : { landed: seqs.length, at: [[seqs[0], seqs[seqs.length - 1]]] };
            if (partial.code === "storage_full") Object.assign(detail, { used: 1, limit: 1 });
            return { status: partial.status, body: { code: partial.code, detail, ...detail } };
          }
          const answer = await commit(shelf.door, appOf(shelf), resolved, actor, digest, now, facts);
          if (dropFate !== undefined) {
            const mid = resolved.mutations[dropFate.index]?.id;
            answer.entries = answer.entries.filter((e) => e.mutation.id !== mid);
            if (answer.gone !== undefined) answer.gone = answer.gone.filter((g) => g.id !== mid);
          }
          const lean = answer.gone === undefined && answer.entries.length === resolved.mutations.length;
          const entries = lean ? leanEntries(answer.entries, resolved.mutations as Mutation[]) : answer.entries;
          for (const d of Object.keys(request.ups ?? {})) shelf.uploads.delete(d);
          // The other devices hear of the new entries on their sockets; the sender has the answer.
          tell(shelf, answer.entries, request.device);
          if (options.burials?.decided(answer.entries) === true) void runBurials(shelf);
          return { status: 200, wire, body: { n: answer.n, entries, ...(answer.gone ? { gone: answer.gone } : {}), ...(lean ? { lean: 1 } : {}), w: 0 } };
        } catch (e) {
          if (e instanceof RequestError) return { status: e.status, body: requestErrorBody(e) };
          throw e;
        }
      }
      case "entries": {
        const after = Number(q.get("after") ?? "0");
        if (!Number.isInteger(after) || after < 0) return { status: 400, body: { code: "shape" } };
        const door = shelf.door;
        if (after < door.floor) return { status: 200, wire, body: { entries: [], seq: door.seq, bootstrap: true, w: 0 } };
        return { status: 200, wire, body: { entries: door.after(after).slice(0, LOG_PAGE), seq: door.seq, ...(cheaper.has(shelf.id) ? { listCheaper: true } : {}), w: 0 } };
      }
      case "list": {
        const cursor = q.get("cursor");
        // An expired cursor is refused once: the same text handed out by a later listing is a new cursor.
        if (cursor !== null && expired.delete(cursor)) return { status: 400, body: { code: "cursor" } };
        return { status: 200, wire, body: listPage(shelf.door, cursor, q.get("split")) };
      }
      case "row": {
        const raw = url.search.slice(1).split("&").find((p) => p.startsWith("ids=")) ?? "ids=";
        let ids: string[];
        try {
          ids = raw.slice(4).split(",").filter((s) => s !== "").map(decodeURIComponent);
        } catch {
          return { status: 400, body: { code: "shape" } };
        }
        if (ids.length > ROWS_WHOLE_MAX) return { status: 400, body: { code: "shape" } };
        return { status: 200, wire, body: wholeRows(shelf.door, q.get("kind") ?? "", ids) };
      }
      case "upload": {
        if (role === "reader") return { status: 403, body: { code: "no_grant" } };
        let ups: unknown;
        try {
          ups = (JSON.parse(body.toString("utf8")) as { ups?: unknown }).ups;
        } catch {
          return { status: 400, body: { code: "shape" } };
        }
        if (!Array.isArray(ups) || ups.length === 0 || ups.length > 16) return { status: 400, body: { code: "shape" } };
        const signed: { url: string; headers: Record<string, string> }[] = [];
        for (const u of ups as { digest?: unknown; bytes?: unknown; sent?: unknown }[]) {
          if (typeof u !== "object" || u === null || typeof u.digest !== "string" || typeof u.sent !== "string" || typeof u.bytes !== "number") return { status: 400, body: { code: "shape" } };
          if (u.bytes > UPLOAD_PACKED_MAX || u.bytes < 0) return { status: 400, body: { code: "bytes" } };
          const t = token();
          people.puts.set(t, { shelf: shelf.id, digest: u.digest, bytes: u.bytes, sent: u.sent });
          signed.push({ url: `${uploadsBase}/files/${t}`, headers: { "content-type": "text/plain" } });
        }
        return { status: 200, body: { signed } };
      }
      case "socket": {
        const t = token();
        people.tickets.set(t, { shelf: shelf.id, device: q.get("device") ?? "", uid });
        return { status: 200, body: { ticket: t } };
      }
      default:
        return { status: 404, body: { code: "not_found" } };
    }
  };

  const storePut = async (req: IncomingMessage, t: string): Promise<Answer> => {
    const put = people.puts.get(t);
    if (req.method !== "PUT" || put === undefined) return { status: 403, body: { code: "signature" } };
    people.puts.delete(t);
    const body = await readBody(req, put.bytes + 1);
    if (body.length !== put.bytes) return { status: 400, body: { code: "bytes" } };
    const b64 = body.toString("latin1");
    if (createHash("sha256").update(b64, "latin1").digest("hex") !== put.sent) return { status: 400, body: { code: "sent" } };
    let text: string;
    try {
      text = inflateRawSync(Buffer.from(b64, "base64"), { maxOutputLength: 64 * 1024 * 1024 }).toString("utf8");
    } catch {
      return { status: 400, body: { code: "packed" } };
    }
    if (sha256HexUtf8(text) !== put.digest) return { status: 400, body: { code: "digest" } };
    const shelf = people.shelves.get(put.shelf);
    shelf?.uploads.set(put.digest, { text, at: now() });
    return { status: 200 };
  };

  const control = async (req: IncomingMessage, name: string): Promise<Answer> => {
    if (req.headers.authorization !== "Bearer " + controlToken) return unread(req, { status: 401, body: { code: "control" } });
    const body = await readBody(req, BODY_MAX);
    if (!Object.prototype.hasOwnProperty.call(ctl, name)) return { status: 404, body: { code: "not_found" } };
    const fn = (ctl as unknown as Record<string, (a: unknown) => unknown>)[name] as (a: unknown) => unknown;
    try {
      const result = await fn(body.length === 0 ? {} : JSON.parse(body.toString("utf8")));
      return { status: 200, body: result ?? {} };
    } catch (e) {
      if (e instanceof RequestError) return { status: e.status, body: requestErrorBody(e) };
      return { status: 400, body: { code: "control", message: e instanceof Error ? e.message : String(e) } };
    }
  };

  const servers: Server[] = [];
  // Three ports in a row: a free API port whose next two are free too, found by trying (another
  // process may take one between the tries, so a row that fails is let go and another tried).
  const listenInARow = async (first: number): Promise<number> => {
    for (let attempt = 0; attempt < 64; attempt++) {
      const port = await listen(first);
      try {
        if (port > 65533) throw new Error("no room above the port");
        await listen(port + 1);
        await listen(port + 2);
        return port;
      } catch (e) {
        for (const server of servers.splice(0)) server.close();
        if (first !== 0) throw e;
      }
    }
    throw new Error("no three free loopback ports in a row");
  };
  const listen = async (port: number): Promise<number> => {
    const server = make((req, res) => void handle(req, res));
    servers.push(server);
    await new Promise<void>((resolve, reject) => {
      server.once("error", (e: NodeJS.ErrnoException) => reject(new Error(`cannot listen on 127.0.0.1:${port}: ${e.code ?? e.message}`)));
      server.listen(port, "127.0.0.1", () => resolve());
    });
    return (server.address() as AddressInfo).port;
  };
  let apiPort: number;
  try {
    apiPort = options.nextPorts === true ? await listenInARow(options.port ?? 0) : await listen(options.port ?? 0);
    if (options.nextPorts === true) {
      filesBase = `${scheme}://127.0.0.1:${apiPort + 1}`;
      uploadsBase = `${scheme}://127.0.0.1:${apiPort + 2}`;
    } else {
      filesBase = options.filesPort === undefined ? `${scheme}://127.0.0.1:${apiPort}` : `${scheme}://127.0.0.1:${await listen(options.filesPort)}`;
      uploadsBase = filesBase;
    }
  } catch (e) {
    // Nothing half-started is left behind: the ports already bound are let go.
    sockets.close();
    for (const server of servers.splice(0)) server.close();
    throw e;
  }
  sockets.attach(servers[0] as Server);
  const api = `${scheme}://127.0.0.1:${apiPort}`;
  return {
    api,
    uploads: uploadsBase,
    ws: `${scheme === "https" ? "wss" : "ws"}://127.0.0.1:${apiPort}/socket`,
    files: filesBase,
    control: `${api}/control`,
    token: controlToken,
    ctl,
    close: async () => {
      keep();
      sockets.close();
      await Promise.all(
        servers.map(
          (s) =>
            new Promise<void>((resolve) => {
              s.close(() => resolve());
              s.closeAllConnections();
            }),
        ),
      );
    },
  };
}

function readBody(req: IncomingMessage, cap: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    const take = (c: Buffer): void => {
      size += c.length;
      if (size > cap) {
        // The rest is never read: the answer closes the connection.
        req.off("data", take);
        req.pause();
        reject(new TooLarge());
        return;
      }
      chunks.push(c);
    };
    req.on("data", take);
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

/** The answer to a request whose body is left unread: the connection closes after it, so the body is never taken in. */
function unread(req: IncomingMessage, answer: Answer): Answer {
  const length = req.headers["content-length"];
  const body = (length !== undefined && length !== "0") || req.headers["transfer-encoding"] !== undefined;
  return body ? { ...answer, headers: { ...answer.headers, connection: "close" } } : answer;
}

function refuseUnread(req: IncomingMessage, res: ServerResponse, answer: Answer): void {
  if (!res.headersSent) send(res, unread(req, answer));
}

function send(res: ServerResponse, answer: Answer): void {
  const headers: Record<string, string> = { "cache-control": "no-store", ...answer.headers };
  if (answer.raw !== undefined) {
    res.writeHead(answer.status, { ...headers, "content-type": answer.type ?? "application/octet-stream" });
    res.end(answer.raw);
    return;
  }
  if (answer.body === undefined) {
    res.writeHead(answer.status === 200 ? 204 : answer.status, headers);
    res.end();
    return;
  }
  const text = JSON.stringify(answer.body);
  if (answer.wire === true && answer.status === 200) {
    res.writeHead(200, { ...headers, "content-type": WIRE_CONTENT_TYPE });
    res.end(deflateRawSync(Buffer.from(text, "utf8"), { dictionary: Buffer.from(wireDictionary()) }));
    return;
  }
  res.writeHead(answer.status, { ...headers, "content-type": "application/json" });
  res.end(text);
}

/** The answer with one read field given a wrong type: an entry's seq, a listed row, a row's mrev. */
function mangled(body: unknown, seed: number): unknown {
  if (typeof body !== "object" || body === null) return body;
  const copy = JSON.parse(JSON.stringify(body)) as Record<string, unknown>;
  const pick = <T>(list: readonly T[]): T | undefined => list[Math.abs(Math.imul(seed, 2654435761)) % Math.max(1, list.length)];
  const entries = copy.entries;
  if (Array.isArray(entries) && entries.length > 0) {
    const entry = pick(entries) as Record<string, unknown>;
    if (seed % 2 === 0) entry.seq = String(entry.seq);
    else entry.touched = 5;
    return copy;
  }
  const rows = copy.rows;
  if (Array.isArray(rows) && rows.length > 0) {
    const item = pick(rows) as Record<string, unknown>;
    if (seed % 2 === 0) item.row = "row";
    else if (typeof item.row === "object" && item.row !== null) (item.row as Record<string, unknown>).mrev = "1";
    return copy;
  }
  if (typeof copy.seq === "number") copy.seq = String(copy.seq);
  return copy;
}
