// A small W3C WebDriver client over fetch: only what the window tests use. Every command
// answers its `value`, or throws the driver's error with its name and message.

export type ElementRef = { readonly id: string };

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

export class Driver {
  private constructor(
    private readonly base: string,
    readonly sessionId: string,
  ) {}

  static async start(base: string, capabilities: Record<string, unknown>): Promise<Driver> {
    const value = await call<{ sessionId: string }>(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new Driver(base, value.sessionId);
  }

  private command<T>(method: "GET" | "POST" | "DELETE", path: string, body?: unknown): Promise<T> {
    return call<T>(this.base, method, `/session/${this.sessionId}${path}`, body);
  }

  url(): Promise<string> {
    return this.command("GET", "/url");
  }

  navigate(url: string): Promise<null> {
    return this.command("POST", "/url", { url });
  }

  refresh(): Promise<null> {
    return this.command("POST", "/refresh", {});
  }

  /// Runs `script` (a function body) in the page; its `return` is the answer.
  execute<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.command("POST", "/execute/sync", { script, args });
  }

  /// Runs `script`, which calls `arguments[arguments.length - 1]` with its answer.
  executeAsync<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.command("POST", "/execute/async", { script, args });
  }

  async find(css: string): Promise<ElementRef> {
    const value = await this.command<Record<string, string>>("POST", "/element", { using: "css selector", value: css });
    return { id: value[ELEMENT]! };
  }

  async active(): Promise<ElementRef> {
    const value = await this.command<Record<string, string>>("GET", "/element/active");
    return { id: value[ELEMENT]! };
  }

  computedRole(element: ElementRef): Promise<string> {
    return this.command("GET", `/element/${element.id}/computedrole`);
  }

  computedLabel(element: ElementRef): Promise<string> {
    return this.command("GET", `/element/${element.id}/computedlabel`);
  }

  /// Presses and releases each key in turn ("\uE004" is Tab, "\uE007" Enter).
  async keys(...keys: string[]): Promise<void> {
    const actions = keys.flatMap((value) => [
      { type: "keyDown", value },
      { type: "keyUp", value },
    ]);
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.command("DELETE", "/actions");
  }

  /// Holds the keys down together, then lets them go in reverse ("\uE009" is Control).
  async chord(...keys: string[]): Promise<void> {
    const actions = [...keys.map((value) => ({ type: "keyDown", value })), ...keys.reverse().map((value) => ({ type: "keyUp", value }))];
    await this.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.command("DELETE", "/actions");
  }

  click(element: ElementRef): Promise<null> {
    return this.command("POST", `/element/${element.id}/click`, {});
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.command("GET", "/window/rect");
  }

  setWindowRect(rect: { width?: number; height?: number }): Promise<{ width: number; height: number }> {
    return this.command("POST", "/window/rect", rect);
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.command<string>("GET", "/screenshot"), "base64");
  }

  async end(): Promise<void> {
    try {
      await this.command("DELETE", "");
    } catch {
      // The program may already be gone.
    }
  }
}

async function call<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed: { value?: unknown };
  try {
    parsed = JSON.parse(text) as { value?: unknown };
  } catch {
    throw new WebDriverError("invalid answer", `${method} ${path}: ${response.status} ${text.slice(0, 200)}`);
  }
  const value = parsed.value as { error?: string; message?: string } | undefined;
  if (!response.ok || (value && typeof value === "object" && typeof value.error === "string")) {
    throw new WebDriverError(value?.error ?? String(response.status), value?.message ?? text.slice(0, 200));
  }
  return parsed.value as T;
}
