// A service self-test bundle for the helper's network end to end: the engine's own account
// transport over the network script's fetch and WebSocket, against the loopback service double.
// Requests carry the held session, a string goes up through a signed upload, a socket ticket
// opens the socket, a heartbeat is answered, the socket closes cleanly, and the same ticket is
// refused the second time.
import { sha256HexUtf8 } from "../../../shared/src/hash";
import { accountTransport } from "../../../src/lib/engine/transport/accountTransport";

interface SyncArgs {
  dir: string;
  shelf: string;
  signIn: unknown;
}
interface CallerOps {
  op_helper_selftest_sync_args(): SyncArgs;
  op_helper_selftest_sync_passed(sentence: string): void;
}
interface SocketLike {
  readyState: number;
  addEventListener(type: string, listener: (event: never) => void): void;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}
interface HelperGlobals {
  __tgHelper: { core: { ops: CallerOps } };
  tgHelperSession: { state(): { state: string; seq: number } | null };
  WebSocket: new (url: string) => SocketLike;
}

const g = globalThis as unknown as HelperGlobals;
const ops = g.__tgHelper.core.ops;
const args = ops.op_helper_selftest_sync_args();
const device = "e2e-device";

function check(ok: boolean, what: string): void {
  if (!ok) throw new Error("net e2e: " + what);
}

// Every event of one socket, in order, until its close.
function socketRun(url: string, onOpen: (socket: SocketLike) => void, onMessage: (socket: SocketLike, data: string) => void) {
  const seen: string[] = [];
  const socket = new g.WebSocket(url);
  const closed = new Promise<{ code: number; wasClean: boolean }>((resolve) => {
    socket.addEventListener("open", () => {
      seen.push("open");
      onOpen(socket);
    });
    socket.addEventListener("message", (event: { data: unknown }) => {
      seen.push("message");
      onMessage(socket, String(event.data));
    });
    socket.addEventListener("error", (event: { message: string }) => seen.push("error " + event.message));
    socket.addEventListener("close", (event: { code: number; wasClean: boolean }) => {
      seen.push(`close ${event.code}`);
      resolve(event);
    });
  });
  return { seen, closed };
}

const before = g.tgHelperSession.state();
check(before?.state === "signedIn", "the run holds no session: " + JSON.stringify(before));

const transport = accountTransport(args.shelf, () => device);
const log = await transport.log(0);
check(log.status === 200, `the log answered ${log.status} ${JSON.stringify(log.body)}`);

const text = "a string large enough to go up on its own, ".repeat(40);
const uploaded = await transport.upload([{ digest: sha256HexUtf8(text), text }]);
check(uploaded === "ok", "the upload answered " + JSON.stringify(uploaded));

const ticket = await transport.ticket(device);
const url = transport.socketUrl(ticket);
let answered = "";
const first = socketRun(
  url,
  (socket) => socket.send(JSON.stringify({ t: "hb", seq: 0, tk: ticket })),
  (socket, data) => {
    const frame = JSON.parse(data) as { t?: unknown };
    if (frame.t !== "hb") return;
    answered = data;
    socket.close(1000, "done");
  },
);
const end = await first.closed;
check(answered !== "", "no heartbeat answer: " + first.seen.join(", "));
check(end.code === 1000 && end.wasClean, "the socket did not close cleanly: " + first.seen.join(", "));

const again = socketRun(url, (socket) => socket.close(), () => {});
const refused = await again.closed;
check(!again.seen.includes("open") || refused.code !== 1000, "a used ticket opened a socket: " + again.seen.join(", "));

const after = g.tgHelperSession.state();
check(after?.state === "signedIn" && after.seq === before!.seq, "the session moved: " + JSON.stringify(after));

ops.op_helper_selftest_sync_passed(
  `log, signed upload, socket with heartbeat ${answered.length > 0 ? "answered" : "silent"}, used ticket refused (${again.seen.join(", ")})`,
);
