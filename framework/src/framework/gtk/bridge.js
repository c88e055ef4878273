// The framework's page-side internals, run in the top-level document of every window before
// the page's own scripts. The native side replaces the two markers with the web view's
// token (hexadecimal) and the app's origin. The token stays inside this closure: a frame
// cannot read it, so a call without it is refused.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__TG_INTERNALS__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tgInvoke;
  if (!channel) return;
  // Taken now, before any page script could replace them.
  const post = channel.postMessage.bind(channel);
  const fetchNative = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const token = "@TG_TOKEN@";
  const origin = "@TG_ORIGIN@";
  const assetBase = "tg-asset://localhost/";
  const listeners = new Map(); // event name -> Map(listener id -> handler)

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  async function invokeBytes(command, body) {
    const response = await fetchNative(origin + "/__tg/invoke/" + encodeURIComponent(command), {
      method: "POST",
      headers: { "X-TG-Token": token, "Content-Type": "application/octet-stream" },
      body,
    });
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/json")) return parse(await response.text());
    return response.arrayBuffer();
  }

  // Calls a command; resolves with its answer or rejects with its error text.
  async function invoke(command, args) {
    if (typeof command !== "string") throw "a command's name is a text";
    if (isBytes(args)) return invokeBytes(command, args);
    let message;
    try {
      message = stringify([token, command, args === undefined ? {} : args]);
    } catch (error) {
      throw String(error);
    }
    const reply = parse(await post(message));
    if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
    if (Object.prototype.hasOwnProperty.call(reply, "bytes")) return fromBase64(reply.bytes);
    return reply.ok;
  }

  // A request to one of the app's reserved routes ("/__tg/..."), carrying the token.
  function route(path, init) {
    if (typeof path !== "string" || !path.startsWith("/__tg/")) {
      return Promise.reject(new TypeError("not a reserved route"));
    }
    const options = Object.assign({}, init);
    const headers = new Headers(options.headers);
    headers.set("X-TG-Token", token);
    options.headers = headers;
    return fetchNative(origin + path, options);
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "a listener is a function";
    const id = await invoke("plugin:event|listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return async () => {
      const forEvent = listeners.get(event);
      if (!forEvent || !forEvent.delete(id)) return;
      if (forEvent.size === 0) listeners.delete(event);
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  // Called by the native side with the event's name and its payload as JSON text.
  function deliver(event, payloadText) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    const payload = parse(payloadText);
    for (const [id, handler] of Array.from(forEvent)) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error("[framework] listener of " + event + " failed", error);
      }
    }
  }

  function convertFileSrc(path) {
    return assetBase + encodeURIComponent(String(path));
  }

  // Elements marked data-tg-drag-region move the window; a double click maximises it.
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const region = event.target.closest("[data-tg-drag-region]");
      if (!region || event.target.closest("button, a, input, textarea, select, [data-tg-no-drag]")) return;
      event.preventDefault();
      const command = event.detail === 2 ? "plugin:window|toggle_maximize" : "plugin:window|start_dragging";
      invoke(command).catch((error) => console.error("[framework] " + command + " failed", error));
    },
    true,
  );

  Object.defineProperty(window, "__TG_INTERNALS__", {
    value: Object.freeze({ invoke, listen, deliver, route, convertFileSrc, origin }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
