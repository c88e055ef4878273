// The socket's states, close codes and close wait over fake operations and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore, type FakeSocket } from "./fakeCore";
import { buildNetwork } from "./network";
import { CLOSE_WAIT_MS } from "./websocket";

type Net = ReturnType<typeof buildNetwork>;
type Socket = InstanceType<Net["WebSocket"]>;

// Every event a socket tells, as one line each.
function watch(socket: Socket): string[] {
  const seen: string[] = [];
  socket.addEventListener("open", () => seen.push(`open ${socket.readyState}`));
  socket.addEventListener("message", (e: unknown) => {
    const event = e as unknown as { data: unknown; origin: string };
    const data = event.data;
    const shown =
      typeof data === "string"
        ? data
        : data instanceof ArrayBuffer
          ? `ArrayBuffer ${[...new Uint8Array(data)].join()}`
          : `Uint8Array ${[...(data as Uint8Array)].join()}`;
    seen.push(`message ${shown} from ${event.origin}`);
  });
  socket.addEventListener("error", (e: unknown) => seen.push(`error ${(e as unknown as { message: string }).message}`));
  socket.addEventListener("close", (e: unknown) => {
    const event = e as unknown as { code: number; reason: string; wasClean: boolean };
    seen.push(`close ${event.code} "${event.reason}" ${event.wasClean} ${socket.readyState}`);
  });
  return seen;
}

// Lets the promise chains of the script run.
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

describe("WebSocket", () => {
  let core: FakeCore;
  let net: Net;

  beforeEach(() => {
    vi.useFakeTimers();
    core = new FakeCore();
    net = buildNetwork(core);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function opened(url = "wss://ws.example/socket?ticket=t"): Promise<{ socket: Socket; peer: FakeSocket; seen: string[] }> {
    const socket = new net.WebSocket(url);
    const seen = watch(socket);
    await settle();
    const peer = core.opens.at(-1)!.accept();
    await settle();
    return { socket, peer, seen };
  }

  it.each([
    ["an https URL", "https://ws.example/", "SyntaxError", "WebSocket: https: is not a socket's scheme"],
    ["a fragment", "wss://ws.example/#f", "SyntaxError", "WebSocket: a socket's URL has no fragment"],
    ["an empty fragment", "wss://ws.example/#", "SyntaxError", "WebSocket: a socket's URL has no fragment"],
    ["an invalid URL", "nope", "TypeError", "Invalid URL: nope"],
  ])("refuses %s at construction", (_name, url, errorName, message) => {
    expect(() => new net.WebSocket(url)).toThrow(message);
    try {
      new net.WebSocket(url);
    } catch (error) {
      expect((error as Error).name).toBe(errorName);
    }
    expect(core.opens).toHaveLength(0);
  });

  it("takes no subprotocol: an empty list connects, one protocol throws", async () => {
    expect(() => new net.WebSocket("wss://ws.example/", ["p"])).toThrow("WebSocket: the helper offers no subprotocol");
    expect(() => new net.WebSocket("wss://ws.example/", "")).toThrow("WebSocket: the helper offers no subprotocol");
    const socket = new net.WebSocket("wss://ws.example/", []);
    expect(socket.readyState).toBe(0);
    await settle();
    expect(core.opens.map((open) => open.url)).toEqual(["wss://ws.example/"]);
  });

  it("has the ready states on the class and each instance, and fixed getters", () => {
    const socket = new net.WebSocket("ws://WS.example:80/a");
    expect([net.WebSocket.CONNECTING, net.WebSocket.OPEN, net.WebSocket.CLOSING, net.WebSocket.CLOSED]).toEqual([0, 1, 2, 3]);
    expect([socket.CONNECTING, socket.OPEN, socket.CLOSING, socket.CLOSED]).toEqual([0, 1, 2, 3]);
    expect([socket.url, socket.protocol, socket.extensions, socket.bufferedAmount, socket.binaryType]).toEqual([
      "ws://ws.example/a",
      "",
      "",
      0,
      "blob",
    ]);
    socket.binaryType = "text";
    expect(socket.binaryType).toBe("blob");
    socket.binaryType = "arraybuffer";
    expect(socket.binaryType).toBe("arraybuffer");
  });

  it("opens, delivers text and bytes by binary type, and tells the peer's close once", async () => {
    const { socket, peer, seen } = await opened();
    let handlerOpen = 0;
    socket.onclose = () => (handlerOpen += 1);
    peer.push({ kind: "text", data: "hello" });
    peer.push({ kind: "binary", data: new Uint8Array([1, 2]) });
    await settle();
    socket.binaryType = "arraybuffer";
    peer.push({ kind: "binary", data: new Uint8Array([3]) });
    peer.push({ kind: "close", code: 4001, reason: "bye" });
    await settle();
    expect(seen).toEqual([
      "open 1",
      "message hello from wss://ws.example",
      "message Uint8Array 1,2 from wss://ws.example",
      "message ArrayBuffer 3 from wss://ws.example",
      'close 4001 "bye" true 3',
    ]);
    expect(handlerOpen).toBe(1);
    expect(core.openResources()).toEqual([]);
  });

  it("tells a failed open as error then close 1006", async () => {
    const socket = new net.WebSocket("wss://other.example/");
    const seen = watch(socket);
    await settle();
    core.opens[0]!.refuse("WebSocket: https://other.example is not a host the helper reaches (only wss://ws.example)");
    await settle();
    expect(seen).toEqual([
      "error WebSocket: https://other.example is not a host the helper reaches (only wss://ws.example)",
      'close 1006 "" false 3',
    ]);
    expect(core.openResources()).toEqual([]);
  });

  it("tells a failure of the open to listeners added after the constructor, even one thrown at once", async () => {
    core.ops.op_helper_ws_open = () => {
      throw new TypeError("WebSocket: not a URL");
    };
    const socket = new net.WebSocket("wss://ws.example/");
    const seen = watch(socket);
    await settle();
    expect(seen).toEqual(["error WebSocket: not a URL", 'close 1006 "" false 3']);
    expect(core.openResources()).toEqual([]);
  });

  it("close() while connecting tells close 1006 at once, and no error when the open then fails", async () => {
    const socket = new net.WebSocket("wss://ws.example/");
    const seen = watch(socket);
    socket.close();
    expect(seen).toEqual(['close 1006 "" false 3']);
    await settle();
    expect(seen).toEqual(['close 1006 "" false 3']);
    expect(core.openResources()).toEqual([]);
  });

  it("close() while the open is under way abandons it: close 1006 at once, no error after", async () => {
    const socket = new net.WebSocket("wss://ws.example/");
    const seen = watch(socket);
    await settle();
    expect(core.opens).toHaveLength(1);
    socket.close();
    expect(seen).toEqual(['close 1006 "" false 3']);
    await settle();
    expect(seen).toEqual(['close 1006 "" false 3']);
    expect(core.openResources()).toEqual([]);
  });

  it("close() while connecting drops a socket whose open succeeds after all", async () => {
    const socket = new net.WebSocket("wss://ws.example/");
    const seen = watch(socket);
    await settle();
    const open = core.opens[0]!;
    // The open answers before the script's close reaches it.
    const peer = open.accept();
    socket.close(1000);
    await settle();
    expect(seen).toEqual(['close 1006 "" false 3']);
    expect(peer.closed).toBe(true);
    expect(core.openResources()).toEqual([]);
  });

  it("an error event ends the socket with error then close 1006", async () => {
    const { peer, seen } = await opened();
    peer.push({ kind: "error", message: "Max message size exceeded" });
    await settle();
    expect(seen).toEqual(["open 1", "error Max message size exceeded", 'close 1006 "" false 3']);
  });

  it("close() sends the close frame after earlier sends and waits for the peer's close", async () => {
    const { socket, peer, seen } = await opened();
    socket.send("a");
    socket.close(4000, "done");
    expect(socket.readyState).toBe(2);
    socket.close();
    socket.send("dropped");
    await settle();
    expect(peer.sent).toEqual(["a"]);
    expect(peer.closes).toEqual([[4000, "done"]]);
    peer.push({ kind: "text", data: "late" });
    peer.push({ kind: "close", code: 4000, reason: "done" });
    await settle();
    expect(seen).toEqual(["open 1", 'close 4000 "done" true 3']);
    // The close wait was cancelled: nothing more happens later.
    vi.advanceTimersByTime(CLOSE_WAIT_MS * 2);
    await settle();
    expect(seen).toHaveLength(2);
  });

  it("lets a peer that never answers the close go after 5,000 ms with close 1006", async () => {
    const { socket, peer, seen } = await opened();
    socket.close();
    await settle();
    expect(peer.closes).toEqual([[1000, ""]]);
    vi.advanceTimersByTime(CLOSE_WAIT_MS - 1);
    await settle();
    expect(seen).toEqual(["open 1"]);
    expect(socket.readyState).toBe(2);
    vi.advanceTimersByTime(1);
    await settle();
    expect(seen).toEqual(["open 1", 'close 1006 "" false 3']);
    expect(core.openResources()).toEqual([]);
  });

  it("closes the resource at once when the close frame cannot be sent", async () => {
    const { socket, seen } = await opened();
    core.ops.op_helper_ws_close = async () => {
      throw new TypeError("WebSocket: the socket is closed");
    };
    socket.close();
    await settle();
    expect(seen).toEqual(["open 1", 'close 1006 "" false 3']);
  });

  it.each([
    [1001, "InvalidAccessError", "WebSocket: 1001 is not a code a script may close with"],
    [2999, "InvalidAccessError", "WebSocket: 2999 is not a code a script may close with"],
    [5000, "InvalidAccessError", "WebSocket: 5000 is not a code a script may close with"],
  ])("close(%s) throws %s", async (code, name, message) => {
    const { socket } = await opened();
    expect(() => socket.close(code)).toThrow(message);
    try {
      socket.close(code);
    } catch (error) {
      expect((error as Error).name).toBe(name);
    }
    expect(socket.readyState).toBe(1);
  });

  it("close with a reason over 123 bytes throws SyntaxError; 123 bytes pass", async () => {
    const { socket, peer } = await opened();
    expect(() => socket.close(4000, "x".repeat(124))).toThrow("WebSocket: the reason is longer than 123 bytes");
    expect(() => socket.close(4000, "é".repeat(62))).toThrow("WebSocket: the reason is longer than 123 bytes");
    socket.close(3000, "x".repeat(123));
    await settle();
    expect(peer.closes).toEqual([[3000, "x".repeat(123)]]);
  });

  it("send while connecting throws InvalidStateError; send of another kind throws TypeError", async () => {
    const socket = new net.WebSocket("wss://ws.example/");
    expect(() => socket.send("x")).toThrow("WebSocket: still connecting");
    await settle();
    core.opens[0]!.accept();
    await settle();
    expect(() => socket.send({})).toThrow("WebSocket: the helper sends a string or bytes");
    expect(() => socket.send(null)).toThrow("WebSocket: the helper sends a string or bytes");
  });

  it("sends in order even when the first waits, with bytes copied at the call", async () => {
    const { socket, peer } = await opened();
    let open!: () => void;
    peer.sendGate = new Promise((resolve) => (open = resolve));
    const bytes = new Uint8Array([1, 2, 3]);
    socket.send("first");
    socket.send(bytes.subarray(1));
    socket.send(new Uint16Array([0x0201]).buffer);
    bytes[1] = 9;
    await settle();
    expect(peer.sent).toEqual([]);
    peer.sendGate = undefined;
    open();
    await settle();
    expect(peer.sent).toEqual(["first", new Uint8Array([2, 3]), new Uint8Array([1, 2])]);
  });

  it("a failed send is swallowed; the receiving loop tells the end", async () => {
    const { socket, peer, seen } = await opened();
    core.ops.op_helper_ws_send = async () => {
      throw new TypeError("WebSocket: broken pipe");
    };
    socket.send("x");
    socket.send("y");
    await settle();
    peer.push({ kind: "close", code: 1006, reason: "" });
    await settle();
    expect(seen).toEqual(["open 1", 'close 1006 "" false 3']);
  });

  it("a receive that fails is taken as an error", async () => {
    const { peer, seen } = await opened();
    core.ops.op_helper_ws_recv = async () => {
      throw new TypeError("WebSocket: the socket is closed");
    };
    peer.push({ kind: "text", data: "still delivered" });
    await settle();
    expect(seen).toEqual([
      "open 1",
      "message still delivered from wss://ws.example",
      "error WebSocket: the socket is closed",
      'close 1006 "" false 3',
    ]);
  });

  it("a listener that throws does not break the socket", async () => {
    const { socket, peer, seen } = await opened();
    socket.onmessage = () => {
      throw new Error("listener fault");
    };
    peer.push({ kind: "text", data: "1" });
    peer.push({ kind: "text", data: "2" });
    await settle();
    expect(seen).toEqual(["open 1", "message 1 from wss://ws.example", "message 2 from wss://ws.example"]);
    expect(core.printed.filter((line) => line.includes("listener fault"))).toHaveLength(2);
  });
});
