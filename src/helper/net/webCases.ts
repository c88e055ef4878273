// One table of the web pieces the network script writes to the web's behaviour (URL,
// URLSearchParams, Headers, atob and btoa, EventTarget, DOMException, AbortSignal), run over
// the helper's classes and over Node's own (Vitest) and inside the real host. `expect` is the
// helper's outcome; `node` is Node 20's where the helper departs from it, with the reason in
// `departure`.

export interface WebGlobals {
  URL: typeof URL;
  URLSearchParams: typeof URLSearchParams;
  Headers: typeof Headers;
  atob: typeof atob;
  btoa: typeof btoa;
  Event: typeof Event;
  EventTarget: typeof EventTarget;
  AbortSignal: typeof AbortSignal;
  AbortController: typeof AbortController;
  DOMException: typeof DOMException;
}

export interface WebCase {
  name: string;
  run(g: WebGlobals): unknown;
  expect: string;
  node?: string;
  departure?: string;
}

// What a case gave: its value as text, or "throws " and the error's name and message.
export async function outcomeOf(run: () => unknown): Promise<string> {
  try {
    const value = await run();
    return typeof value === "string" ? value : JSON.stringify(value);
  } catch (error) {
    if (error instanceof Error) return `throws ${error.name}: ${error.message}`;
    return `throws ${String(error)}`;
  }
}

const parts = (u: URL) =>
  [u.href, u.origin, u.protocol, u.username, u.password, u.host, u.hostname, u.port, u.pathname, u.search, u.hash].join(
    " | ",
  );

const thrownName = (run: () => unknown) => {
  try {
    run();
    return "no throw";
  } catch (error) {
    return error instanceof Error ? error.name : String(error);
  }
};

export const webCases: WebCase[] = [
  // --- URL
  {
    name: "URL: a relative text without a base throws",
    run: (g) => new g.URL("/x"),
    expect: "throws TypeError: Invalid URL: /x",
    node: "throws TypeError: Invalid URL",
    departure: "the message names the text",
  },
  {
    name: "URL: canParse of a relative text alone and against a base",
    run: (g) => [g.URL.canParse("/x"), g.URL.canParse("/x", "https://a.example/")],
    expect: "[false,true]",
  },
  {
    name: "URL: every part of a full address",
    run: (g) => parts(new g.URL("HTTPS://User:Pw@Example.COM:8443/a/../b?q=1#f")),
    expect:
      "https://User:Pw@example.com:8443/b?q=1#f | https://example.com:8443 | https: | User | Pw | example.com:8443 | example.com | 8443 | /b | ?q=1 | #f",
  },
  {
    name: "URL: the scheme's default port is dropped",
    run: (g) => parts(new g.URL("wss://ws.example:443/socket")),
    expect: "wss://ws.example/socket | wss://ws.example | wss: |  |  | ws.example | ws.example |  | /socket |  | ",
  },
  {
    name: "URL: a relative text against a base",
    run: (g) => new g.URL("../c?x#y", "https://a.example/p/q/r").href,
    expect: "https://a.example/p/c?x#y",
  },
  {
    name: "URL: an empty query reads as no search, and the href keeps its '?'",
    run: (g) => {
      const u = new g.URL("https://a.example/p?");
      return [u.href, u.search, u.searchParams.size];
    },
    expect: '["https://a.example/p?","",0]',
  },
  {
    name: "URL: a data URL has an opaque origin and no host",
    run: (g) => {
      const u = new g.URL("data:text/plain,hi");
      return [u.origin, u.host, u.hostname, u.pathname];
    },
    expect: '["null","","","text/plain,hi"]',
  },
  {
    name: "URL: IPv6 and internationalised hosts",
    run: (g) => [new g.URL("http://[0:0::1]:8080/").host, new g.URL("https://münchen.example/").hostname],
    expect: '["[::1]:8080","xn--mnchen-3ya.example"]',
  },
  {
    name: "URL: appending to searchParams rewrites the href, fragment kept",
    run: (g) => {
      const u = new g.URL("https://a.example/p?x=1#h");
      u.searchParams.append("y", "a b");
      return u.href;
    },
    expect: "https://a.example/p?x=1&y=a+b#h",
  },
  {
    name: "URL: deleting the last param removes the query",
    run: (g) => {
      const u = new g.URL("https://a.example/?a=1");
      u.searchParams.delete("a");
      return u.href;
    },
    expect: "https://a.example/",
  },
  {
    name: "URL: sorting the params rewrites the query",
    run: (g) => {
      const u = new g.URL("https://a.example/?b=2&a=1");
      u.searchParams.sort();
      return u.search;
    },
    expect: "?a=1&b=2",
  },
  {
    name: "URL: setting search to '?' removes the query",
    run: (g) => {
      const u = new g.URL("https://a.example/p?x=1#h");
      u.search = "?";
      return u.href;
    },
    expect: "https://a.example/p#h",
    node: "https://a.example/p?#h",
    departure: "the helper takes '?' alone as no query",
  },
  {
    name: "URL: setting search to the empty text removes the query",
    run: (g) => {
      const u = new g.URL("https://a.example/p?x=1#h");
      u.search = "";
      return u.href;
    },
    expect: "https://a.example/p#h",
  },
  {
    name: "URL: a '#' set through search is escaped, the fragment kept",
    run: (g) => {
      const u = new g.URL("https://a.example/p#h");
      u.search = "a=1#b";
      return [u.href, u.searchParams.get("a")];
    },
    expect: '["https://a.example/p?a=1%23b#h","1#b"]',
  },
  {
    name: "URL: setting search resets the same params object",
    run: (g) => {
      const u = new g.URL("https://a.example/?x=1");
      const params = u.searchParams;
      u.search = "k=v";
      return [params === u.searchParams, params.get("k"), params.get("x")];
    },
    expect: '[true,"v",null]',
  },
  {
    name: "URL: setting href parses again and resets the params",
    run: (g) => {
      const u = new g.URL("https://a.example/?x=1");
      u.href = "https://b.example/?z=9";
      return [u.host, u.searchParams.get("z"), u.searchParams.get("x")];
    },
    expect: '["b.example","9",null]',
  },
  {
    name: "URL: setting href to a relative text throws",
    run: (g) => {
      const u = new g.URL("https://a.example/");
      u.href = "nope";
    },
    expect: "throws TypeError: Invalid URL: nope",
    node: "throws TypeError: Invalid URL",
    departure: "the message names the text",
  },
  {
    name: "URL: toString, toJSON and JSON",
    run: (g) => {
      const u = new g.URL("https://a.example/x");
      return [String(u), u.toJSON(), JSON.stringify({ u })];
    },
    expect: '["https://a.example/x","https://a.example/x","{\\"u\\":\\"https://a.example/x\\"}"]',
  },
  {
    name: "URL: parse answers a URL or null",
    run: (g) => [g.URL.parse("x", "https://a.example/d/")?.href, g.URL.parse("x")],
    expect: '["https://a.example/d/x",null]',
  },
  // --- URLSearchParams
  {
    name: "URLSearchParams: two '&' in a row are skipped; a last part without '=' has an empty value",
    run: (g) => {
      const p = new g.URLSearchParams("a=1&&b");
      return [p.size, p.get("b"), p.toString()];
    },
    expect: '[2,"","a=1&b="]',
  },
  {
    name: "URLSearchParams: '+' reads as a blank, a blank is written as '+'",
    run: (g) => {
      const p = new g.URLSearchParams("q=a+b%20c");
      const got = p.get("q");
      p.set("q", "x y");
      return [got, p.toString()];
    },
    expect: '["a b c","q=x+y"]',
  },
  {
    name: "URLSearchParams: what the form coding keeps and escapes",
    run: (g) => new g.URLSearchParams([["k é", "&=*-._~!+%/?\u{1F600}"]]).toString(),
    expect: "k+%C3%A9=%26%3D*-._%7E%21%2B%25%2F%3F%F0%9F%98%80",
  },
  {
    name: "URLSearchParams: a '%' without two hex digits stays",
    run: (g) => new g.URLSearchParams("a=%zz%4&b=%4a").getAll("a").concat(new g.URLSearchParams("b=%4a").get("b") ?? ""),
    expect: '["%zz%4","J"]',
  },
  {
    name: "URLSearchParams: ill-formed UTF-8 and lone surrogates become U+FFFD; a leading BOM stays",
    run: (g) => {
      const p = new g.URLSearchParams("a=%C3&b=%EF%BB%BFx");
      p.append("c", "\ud800");
      return [p.get("a"), [...(p.get("b") ?? "")].map((c) => c.charCodeAt(0)), p.toString()];
    },
    expect: '["\uFFFD",[65279,120],"a=%EF%BF%BD&b=%EF%BB%BFx&c=%EF%BF%BD"]',
  },
  {
    name: "URLSearchParams: one leading '?' is dropped",
    run: (g) => [...new g.URLSearchParams("??a=1").keys()],
    expect: '["?a"]',
  },
  {
    name: "URLSearchParams: from pairs, from a record, from another params",
    run: (g) => {
      const pairs = new g.URLSearchParams([
        ["a", "1"],
        ["b", "2"],
      ]);
      const record = new g.URLSearchParams({ x: 1, y: "z" } as unknown as Record<string, string>);
      const copy = new g.URLSearchParams(pairs);
      copy.append("c", "3");
      return [pairs.toString(), record.toString(), copy.toString()];
    },
    expect: '["a=1&b=2","x=1&y=z","a=1&b=2&c=3"]',
  },
  {
    name: "URLSearchParams: a pair of one item throws",
    run: (g) => new g.URLSearchParams([["a"]] as unknown as string[][]),
    expect: "throws TypeError: URLSearchParams: each pair must have two items",
    node: "throws TypeError: Each query pair must be an iterable [name, value] tuple",
    departure: "message",
  },
  {
    name: "URLSearchParams: null is read as the text 'null'",
    run: (g) => new g.URLSearchParams(null as unknown as string).toString(),
    expect: "null=",
    node: "",
    departure: "Node reads null as an empty record; the web's conversion makes it a text",
  },
  {
    name: "URLSearchParams: set replaces the first and removes the later ones",
    run: (g) => {
      const p = new g.URLSearchParams("a=1&b=2&a=3");
      p.set("a", "9");
      p.set("n", "new");
      return p.toString();
    },
    expect: "a=9&b=2&n=new",
  },
  {
    name: "URLSearchParams: delete and has with a value",
    run: (g) => {
      const p = new g.URLSearchParams("a=1&a=2&b=1");
      const before = [p.has("a", "2"), p.has("a", "3"), p.has("b")];
      p.delete("a", "1");
      const middle = p.toString();
      p.delete("a");
      return [...before, middle, p.toString()];
    },
    expect: '[true,false,true,"a=2&b=1","b=1"]',
  },
  {
    name: "URLSearchParams: sort is stable and compares UTF-16 code units",
    run: (g) => {
      const p = new g.URLSearchParams("b=1&a=2&b=0&a=1&%EF%BF%BD=x&%F0%9F%98%80=y");
      p.sort();
      return p.toString();
    },
    expect: "a=2&a=1&b=1&b=0&%F0%9F%98%80=y&%EF%BF%BD=x",
  },
  {
    name: "URLSearchParams: forEach, entries, keys, values and get of a missing name",
    run: (g) => {
      const p = new g.URLSearchParams("a=1&b=2");
      const seen: string[] = [];
      const self = { tag: "self" };
      p.forEach(function (this: typeof self, value, name, params) {
        seen.push(`${this.tag}:${name}=${value}:${params === p}`);
      }, self);
      return [seen, [...p.entries()], [...p.keys()], [...p.values()], [...p], p.get("zz"), p.getAll("zz")];
    },
    expect:
      '[["self:a=1:true","self:b=2:true"],[["a","1"],["b","2"]],["a","b"],["1","2"],[["a","1"],["b","2"]],null,[]]',
  },
  // --- Headers
  {
    name: "Headers: iteration in name order, names lower case",
    run: (g) =>
      [
        ...new g.Headers([
          ["Zeta", "1"],
          ["alpha", "2"],
        ]),
      ],
    expect: '[["alpha","2"],["zeta","1"]]',
  },
  {
    name: "Headers: a second value joins with ', '; set replaces; delete; has",
    run: (g) => {
      const h = new g.Headers();
      h.append("X-A", "1");
      h.append("x-a", "2");
      const joined = h.get("x-A");
      h.set("X-A", "3");
      const set = h.get("x-a");
      h.delete("X-a");
      return [joined, set, h.has("x-a"), h.get("x-a")];
    },
    expect: '["1, 2","3",false,null]',
  },
  {
    name: "Headers: values lose their blanks at both ends",
    run: (g) => new g.Headers({ a: " \t v w \r\n" }).get("a"),
    expect: "v w",
  },
  {
    name: "Headers: a name outside the token rule throws",
    run: (g) => new g.Headers([["a b", "1"]]),
    expect: "throws TypeError: Headers: not a header name: a b",
    node: 'throws TypeError: Headers.append: "a b" is an invalid header name.',
    departure: "message",
  },
  {
    name: "Headers: a value with a line feed inside throws",
    run: (g) => new g.Headers().set("a", "1\n2"),
    expect: "throws TypeError: Headers: not a header value",
    node: 'throws TypeError: Headers.set: "1\n2" is an invalid header value.',
    departure: "message",
  },
  {
    name: "Headers: a pair of three items throws",
    run: (g) => thrownName(() => new g.Headers([["a", "1", "2"]] as unknown as [string, string][])),
    expect: "TypeError",
  },
  {
    name: "Headers: set-cookie values are joined like any other",
    run: (g) => {
      const h = new g.Headers();
      h.append("set-cookie", "a=1");
      h.append("Set-Cookie", "b=2");
      return [...h];
    },
    expect: '[["set-cookie","a=1, b=2"]]',
    node: '[["set-cookie","a=1"],["set-cookie","b=2"]]',
    departure: "the helper joins every name; answers never carry set-cookie to the script",
  },
  {
    name: "Headers: from another Headers and a record; forEach with its this",
    run: (g) => {
      const h = new g.Headers(new g.Headers({ B: "2", a: "1" }));
      const seen: string[] = [];
      h.forEach(function (this: { t: string }, value, name) {
        seen.push(this.t + name + value);
      }, { t: "+" });
      return seen;
    },
    expect: '["+a1","+b2"]',
  },
  // --- atob and btoa
  {
    name: "btoa: fill for each missing unit",
    run: (g) => ["", "f", "fo", "foo", "\xff\xfe", "\x00"].map((t) => g.btoa(t)),
    expect: '["","Zg==","Zm8=","Zm9v","//4=","AA=="]',
  },
  {
    name: "btoa: a character above U+00FF throws InvalidCharacterError",
    run: (g) => g.btoa("a\u20ac"),
    expect:
      "throws InvalidCharacterError: The string to be encoded contains characters outside of the Latin1 range.",
    node: "throws InvalidCharacterError: Invalid character",
    departure: "message",
  },
  {
    name: "atob: blanks removed, fill dropped, leftover bits dropped",
    run: (g) => [g.atob(" Zm\t9v\n"), g.atob("Zg"), g.atob("Zh=="), g.atob("Zm8="), g.atob("//4=")],
    expect: '["foo","f","f","fo","\xff\xfe"]',
  },
  {
    name: "atob: a length one over a multiple of four throws",
    run: (g) => g.atob("Zm9vY"),
    expect: "throws InvalidCharacterError: The string to be decoded is not correctly encoded.",
  },
  {
    name: "atob: misplaced fill and characters outside the alphabet throw",
    run: (g) => ["Zg=", "Zm9v===", "Zg=a", "@@@@", "Zm-v"].map((t) => thrownName(() => g.atob(t))),
    expect: '["InvalidCharacterError","InvalidCharacterError","InvalidCharacterError","InvalidCharacterError","InvalidCharacterError"]',
  },
  // --- DOMException
  {
    name: "DOMException: name, message, legacy code, an Error",
    run: (g) => {
      const named = ["IndexSizeError", "InvalidCharacterError", "InvalidStateError", "SyntaxError", "NetworkError"]
        .concat(["AbortError", "TimeoutError", "InvalidAccessError", "Nope"])
        .map((name) => new g.DOMException("m", name).code);
      const plain = new g.DOMException();
      const shown: unknown[] = [named, plain.name, plain.message, plain.code];
      return shown.concat([String(new g.DOMException("x", "SyntaxError")), new g.DOMException() instanceof Error]);
    },
    expect: '[[1,5,11,12,19,20,23,0,0],"Error","",0,"SyntaxError: x",true]',
    node: '[[1,5,11,12,19,20,23,15,0],"Error","",0,"SyntaxError: x",true]',
    departure: "the helper's code table has only the names its pieces throw",
  },
  // --- EventTarget and Event
  {
    name: "EventTarget: listeners in order, a repeat ignored, once removed, this is the target",
    run: (g) => {
      const t = new g.EventTarget();
      const seen: string[] = [];
      const a = function (this: unknown) {
        seen.push("a" + String(this === t));
      };
      t.addEventListener("x", a);
      t.addEventListener("x", a);
      t.addEventListener("x", () => seen.push("once"), { once: true });
      t.addEventListener("x", { handleEvent: () => seen.push("object") });
      t.addEventListener("x", null);
      t.dispatchEvent(new g.Event("x"));
      t.dispatchEvent(new g.Event("x"));
      return seen;
    },
    expect: '["atrue","once","object","atrue","object"]',
  },
  {
    name: "EventTarget: a listener removed during a dispatch is not called",
    run: (g) => {
      const t = new g.EventTarget();
      const seen: string[] = [];
      const b = () => seen.push("b");
      t.addEventListener("x", () => {
        seen.push("a");
        t.removeEventListener("x", b);
      });
      t.addEventListener("x", b);
      t.dispatchEvent(new g.Event("x"));
      return seen;
    },
    expect: '["a"]',
  },
  {
    name: "EventTarget: stopImmediatePropagation stops the later listeners",
    run: (g) => {
      const t = new g.EventTarget();
      const seen: string[] = [];
      t.addEventListener("x", (e) => {
        seen.push("a");
        e.stopImmediatePropagation();
      });
      t.addEventListener("x", () => seen.push("b"));
      t.dispatchEvent(new g.Event("x"));
      return seen;
    },
    expect: '["a"]',
  },
  {
    name: "EventTarget: preventDefault counts only for a cancelable event",
    run: (g) => {
      const t = new g.EventTarget();
      t.addEventListener("x", (e) => e.preventDefault());
      const plain = new g.Event("x");
      const cancelable = new g.Event("x", { cancelable: true });
      return [t.dispatchEvent(plain), plain.defaultPrevented, t.dispatchEvent(cancelable), cancelable.defaultPrevented];
    },
    expect: "[true,false,false,true]",
  },
  {
    name: "EventTarget: target set by the dispatch, currentTarget cleared after it",
    run: (g) => {
      const t = new g.EventTarget();
      const e = new g.Event("x");
      let during: unknown = null;
      t.addEventListener("x", (ev) => {
        during = ev.currentTarget;
      });
      const before = [e.target, e.currentTarget];
      t.dispatchEvent(e);
      return [before, e.target === t, during === t, e.currentTarget, e.type];
    },
    expect: '[[null,null],true,true,null,"x"]',
  },
  {
    name: "EventTarget: a signal removes its listener; an aborted one adds nothing",
    run: (g) => {
      const t = new g.EventTarget();
      const seen: string[] = [];
      const c = new g.AbortController();
      t.addEventListener("x", () => seen.push("a"), { signal: c.signal });
      t.addEventListener("x", () => seen.push("b"), { signal: g.AbortSignal.abort() });
      t.dispatchEvent(new g.Event("x"));
      c.abort();
      t.dispatchEvent(new g.Event("x"));
      return seen;
    },
    expect: '["a"]',
  },
  {
    name: "EventTarget: a signal that is not an AbortSignal is refused",
    run: (g) => thrownName(() => new g.EventTarget().addEventListener("x", () => {}, { signal: {} as AbortSignal })),
    expect: "TypeError",
  },
  // --- AbortSignal and AbortController
  {
    name: "AbortSignal: a script cannot construct one",
    run: (g) => new (g.AbortSignal as unknown as new () => unknown)(),
    expect: "throws TypeError: Illegal constructor",
  },
  {
    name: "AbortSignal: abort without a reason gives an AbortError, once",
    run: (g) => {
      const c = new g.AbortController();
      let told = 0;
      c.signal.addEventListener("abort", () => (told += 1));
      const before = c.signal.aborted;
      c.abort();
      const reason = c.signal.reason as DOMException;
      c.abort("again");
      return [before, c.signal.aborted, reason.name, reason.message, reason.code, c.signal.reason === reason, told];
    },
    expect: '[false,true,"AbortError","This operation was aborted",20,true,1]',
  },
  {
    name: "AbortSignal: abort(reason) and throwIfAborted",
    run: (g) => {
      const s = g.AbortSignal.abort("why");
      let thrown: unknown;
      try {
        s.throwIfAborted();
      } catch (error) {
        thrown = error;
      }
      const fresh = new g.AbortController().signal;
      fresh.throwIfAborted();
      return [s.aborted, s.reason, thrown, fresh.reason === undefined];
    },
    expect: '[true,"why","why",true]',
  },
  {
    name: "AbortSignal: onabort is called",
    run: (g) => {
      const c = new g.AbortController();
      const seen: string[] = [];
      c.signal.onabort = (e) => seen.push(e.type);
      c.abort();
      return seen;
    },
    expect: '["abort"]',
  },
  {
    name: "AbortSignal: the onabort handler runs before the listeners",
    run: (g) => {
      const c = new g.AbortController();
      const seen: string[] = [];
      c.signal.addEventListener("abort", () => seen.push("listener"));
      c.signal.onabort = () => seen.push("handler");
      c.abort();
      return seen;
    },
    expect: '["handler","listener"]',
    node: '["listener","handler"]',
    departure: "the helper calls a target's on-handler first, whenever it was set",
  },
  {
    name: "AbortSignal: timeout aborts with a TimeoutError",
    run: async (g) => {
      const s = g.AbortSignal.timeout(1);
      const before = s.aborted;
      // The timeout's own timer does not keep a run alive; this one does, until the abort.
      const alive = setTimeout(() => {}, 60_000);
      await new Promise((resolve) => s.addEventListener("abort", resolve));
      clearTimeout(alive);
      const reason = s.reason as DOMException;
      return [before, s.aborted, reason.name, reason.message, reason.code];
    },
    expect: '[false,true,"TimeoutError","The operation timed out.",23]',
    node: '[false,true,"TimeoutError","The operation was aborted due to timeout",23]',
    departure: "message",
  },
];
