// Response of the helper's network script: a body of bytes taken once, with the answer's
// status, headers and URL.
import { Headers } from "./headers";

// The bytes a body or a message stands for: a text's UTF-8, a byte array as it is, any other
// view or an ArrayBuffer seen as bytes over the same memory; null for anything else.
export function bytesOf(data: unknown, encode: (text: string) => Uint8Array): Uint8Array | null {
  if (data === null || data === undefined) return new Uint8Array(0);
  if (typeof data === "string") return encode(data);
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return null;
}

// Bodies that nothing else holds (a fetch's answer, a clone's copy): taking one hands its bytes
// over rather than copying them again, which no script can tell apart from a copy.
const handedOver = new WeakSet<Uint8Array>();

// Marks `bytes` as a body that the Response made of it may hand over; answers `bytes`.
export function handOver(bytes: Uint8Array): Uint8Array {
  handedOver.add(bytes);
  return bytes;
}

export interface ResponseInit {
  status?: unknown;
  statusText?: unknown;
  headers?: unknown;
  url?: unknown;
}

export interface ResponseHost {
  encode(text: string): Uint8Array;
  // UTF-8 to text, ill-formed sequences replaced, as TextDecoder does.
  decode(bytes: Uint8Array): string;
}

export function responseClass(host: ResponseHost) {
  const used = () => new TypeError("Response: the body was already read");

  class Response {
    #body: Uint8Array;
    #owned: boolean;
    #used = false;
    readonly status: number;
    readonly statusText: string;
    readonly headers: Headers;
    readonly url: string;
    readonly redirected = false;
    readonly type = "basic";

    constructor(body: unknown = null, init?: ResponseInit | null) {
      const bytes = bytesOf(body, host.encode);
      if (bytes === null) throw new TypeError("Response: the helper takes a string or bytes as a body");
      this.#body = bytes;
      // Once only: a second Response of the same bytes shares them and copies.
      this.#owned = handedOver.delete(bytes);
      this.status = init?.status === undefined ? 200 : Number(init.status);
      this.statusText = init?.statusText === undefined ? "" : String(init.statusText);
      this.headers = init?.headers instanceof Headers ? init.headers : new Headers(init?.headers);
      this.url = init?.url === undefined ? "" : String(init.url);
    }
    get ok(): boolean {
      return this.status >= 200 && this.status <= 299;
    }
    get bodyUsed(): boolean {
      return this.#used;
    }
    #take(): Uint8Array {
      if (this.#used) throw used();
      this.#used = true;
      const body = this.#body;
      this.#body = new Uint8Array(0);
      return body;
    }
    async bytes(): Promise<Uint8Array> {
      const owned = this.#owned;
      const body = this.#take();
      return owned ? body : body.slice();
    }
    async arrayBuffer(): Promise<ArrayBuffer> {
      const owned = this.#owned;
      const body = this.#take();
      if (owned && body.byteOffset === 0 && body.byteLength === body.buffer.byteLength) {
        return body.buffer as ArrayBuffer;
      }
      return body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength) as ArrayBuffer;
    }
    async text(): Promise<string> {
      return host.decode(this.#take());
    }
    async json(): Promise<unknown> {
      return JSON.parse(host.decode(this.#take()));
    }
    clone(): Response {
      if (this.#used) throw used();
      return new Response(handOver(this.#body.slice()), {
        status: this.status,
        statusText: this.statusText,
        headers: new Headers(this.headers),
        url: this.url,
      });
    }
  }
  return Response;
}

export type ResponseClass = ReturnType<typeof responseClass>;
