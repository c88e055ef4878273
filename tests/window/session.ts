// The real window under test: a private X server, a private HOME, the service double in this
// process, and for each start of the program its own D-Bus session and WebKitWebDriver, which
// starts the test build with --automation and drives its main window. A restart keeps the HOME,
// so what the page stored is there again.

import { type ChildProcess, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { App } from "../../shared/src/engine/run";
import { marksApp } from "../../shared/src/marksApp/app";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import { startServiceDouble, type DoubleOptions, type ServiceDouble } from "../service/serviceDouble";
import { Driver } from "./driver";

export interface StartOptions {
  /// Scripts run at document start in each window of the program, before the page's own.
  scenario?: string[];
  /// More of the program's environment (GTK_THEME, for one).
  env?: Record<string, string>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => resolve(typeof address === "object" && address ? address.port : 0));
    });
  });
}

function ended(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once("exit", () => resolve());
  });
}

async function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.pid === undefined) return;
  const done = ended(child);
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    // Already gone.
  }
  await done;
}

/// Waits until `ready` answers true, asking again whenever the last answer came; gives up at
/// the deadline with `what` in the error.
async function until(what: string, ready: () => Promise<boolean>, deadlineMs = 60_000): Promise<void> {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    if (await ready().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`${what} did not come`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/// Detaches every mirror mount below `folder` (the Markdown Mirror's, left by a program that was
/// killed or is ending): its connection is ended first, so a request still counted cannot hold
/// the detach in the kernel. Answers the mount points it found.
export function detachMounts(folder: string): string[] {
  const found: string[] = [];
  if (!existsSync("/proc/self/mountinfo")) return found;
  for (const line of readFileSync("/proc/self/mountinfo", "utf8").split("\n")) {
    const fields = line.split(" ");
    const dash = fields.indexOf("-");
    if (dash < 0 || fields[dash + 1] !== "fuse.tesselgrove") continue;
    const point = (fields[4] ?? "").replace(/\\([0-7]{3})/g, (_, octal: string) => String.fromCharCode(parseInt(octal, 8)));
    if (point !== folder && !point.startsWith(folder + "/")) continue;
    found.push(point);
    const connection = (fields[2] ?? "").split(":")[1];
    try {
      if (connection !== undefined) writeFileSync(`/sys/fs/fuse/connections/${connection}/abort`, "1");
    } catch {
      // Not ours to abort (not root): the lazy detach below still lets it go.
    }
    const root = process.getuid?.() === 0;
    spawnSync(root ? "umount" : "fusermount3", root ? ["-l", point] : ["-u", "-q", "-z", point], { stdio: "ignore" });
  }
  return found;
}

export class WindowRig {
  private xvfb: ChildProcess | undefined;
  private wm: ChildProcess | undefined;
  private driverProcess: ChildProcess | undefined;
  private driverLog = "";
  display = "";
  readonly home: string;
  double: ServiceDouble | undefined;
  private doubleOptions: DoubleOptions | undefined;
  /// Set for a rig started beside another: the X server and the double are the other's.
  private borrowed = false;

  constructor(
    readonly probe: string,
    readonly shots: string,
  ) {
    this.home = mkdtempSync(join(tmpdir(), "tg-window-"));
    mkdirSync(shots, { recursive: true });
  }

  /// Starts the X server and the double; `app` is the app the double's shelves run (the test app
  /// by default). With `snapshot` the double keeps its sessions and shelves in a file in HOME, so
  /// that it can be stopped and started again (`stopDouble`, `startDouble`).
  async start(options: { app?: App; snapshot?: boolean } = {}): Promise<void> {
    this.doubleOptions = {
      app: options.app ?? testApp,
      // People's own shelves run the marks app, as the service's do: the page keeps the
      // signed-in person's bookmarks and visits there.
      personApp: marksApp,
      origins: ["tg-app://localhost"],
      ...(options.snapshot === true ? { snapshot: join(this.home, "double-snapshot.json") } : {}),
    };
    this.double = await startServiceDouble(this.doubleOptions);
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
      detached: true,
    });
    this.xvfb = xvfb;
    this.display = await new Promise<string>((resolve, reject) => {
      let text = "";
      const fd = xvfb.stdio[3] as NodeJS.ReadableStream;
      fd.on("data", (chunk: Buffer) => {
        text += chunk.toString();
        if (text.includes("\n")) resolve(`:${text.trim()}`);
      });
      xvfb.once("exit", () => reject(new Error("Xvfb ended before it told its display")));
    });
  }

  /// Runs a window manager on the screen (openbox, its only binding Alt+F4 → Close), so keys a
  /// person presses to the desktop, not to the page, reach the program as they would at home.
  async windowManager(): Promise<void> {
    const rc = join(this.home, "openbox-rc.xml");
    writeFileSync(
      rc,
      `<?xml version="1.0"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard></openbox_config>\n`,
    );
    const wm = spawn("openbox", ["--sm-disable", "--config-file", rc], { env: { ...process.env, DISPLAY: this.display, HOME: this.home }, stdio: ["ignore", "ignore", "pipe"], detached: true });
    this.wm = wm;
    let said = "";
    wm.stderr?.on("data", (chunk: Buffer) => (said += chunk.toString()));
    // Managing once the root window names its supporting window manager.
    const managing = () =>
      new Promise<boolean>((done) => {
        const p = spawn("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env: { ...process.env, DISPLAY: this.display }, stdio: ["ignore", "pipe", "ignore"] });
        let text = "";
        p.stdout.on("data", (c: Buffer) => (text += c.toString()));
        p.once("exit", () => done(text.includes("window id")));
      });
    await until("the window manager", managing).catch((e: unknown) => {
      throw new Error(`${String(e)} (openbox ${wm.exitCode === null ? "runs" : "ended"}: ${said})`);
    });
  }

  /// A second device on the same screen and service: its own HOME (so its own profile) and, at
  /// each start, its own D-Bus session, with the X server and the double of `first`, which
  /// stops them.
  beside(first: WindowRig): void {
    this.double = first.double;
    this.display = first.display;
    this.borrowed = true;
  }

  /// Starts the program under a new WebDriver session.
  async open(options: StartOptions = {}): Promise<Driver> {
    const port = await freePort();
    const env: Record<string, string> = {
      ...(process.env as Record<string, string>),
      DISPLAY: this.display,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, ".config"),
      XDG_DATA_HOME: join(this.home, ".local", "share"),
      XDG_CACHE_HOME: join(this.home, ".cache"),
      TG_PROBE_RUN_ENV: JSON.stringify({
        VITE_API_URL: this.double!.api,
        VITE_WS_URL: this.double!.ws,
        VITE_FILES_URL: this.double!.files,
        VITE_APP_URL: this.double!.api,
      }),
      ...options.env,
    };
    delete env.WAYLAND_DISPLAY;
    if (options.scenario?.length) env.TG_PROBE_SCENARIO = options.scenario.join(":");
    else delete env.TG_PROBE_SCENARIO;
    this.driverLog = "";
    const child = spawn("dbus-run-session", ["--", "WebKitWebDriver", `--port=${port}`, "--host=127.0.0.1"], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    child.stdout?.on("data", (chunk: Buffer) => (this.driverLog += chunk.toString()));
    child.stderr?.on("data", (chunk: Buffer) => (this.driverLog += chunk.toString()));
    this.driverProcess = child;
    const base = `http://127.0.0.1:${port}`;
    await until("WebKitWebDriver", async () => {
      const status = (await (await fetch(`${base}/status`)).json()) as { value?: { ready?: boolean } };
      return status.value?.ready === true;
    });
    const driver = await Driver.start(base, {
      "webkitgtk:browserOptions": { binary: this.probe, args: ["--automation"] },
    });
    // The page is up once its frame rendered.
    await until("the page", async () => (await driver.execute<boolean>("return document.readyState === 'complete' && !!document.querySelector('main')")) === true);
    return driver;
  }

  /// Ends the program, then its driver: by the window's own close (the default), or by the
  /// title bar's Close button, which asks the page first (it saves, then closes); "asked" when the
  /// test already asked for the close some other way (keys to the window manager) and waits for it.
  async close(driver: Driver, by: "window" | "titleBar" | "asked" = "window"): Promise<void> {
    if (by === "titleBar") await driver.click(await driver.find("button.close[aria-label='Close window']")).catch(() => null);
    else if (by === "window") await driver.execute("window.__TG_INTERNALS__.invoke('plugin:window|close'); return null").catch(() => null);
    // The session answers until the program is gone; a restart must not meet the old one.
    await until("the program's end", async () => {
      try {
        await driver.url();
        return false;
      } catch {
        return true;
      }
    });
    await driver.end();
    await stop(this.driverProcess);
    this.driverProcess = undefined;
  }

  /// Ends the program as a crash would: SIGKILL, so nothing is saved, closed or detached on its
  /// way out (its mirror mount is left dead for the next start to find), then its driver.
  async kill(driver: Driver): Promise<void> {
    const pid = this.programPid();
    if (pid === undefined) throw new Error("the program's process was not found under its driver");
    process.kill(pid, "SIGKILL");
    await until("the program's end", async () => {
      try {
        await driver.url();
        return false;
      } catch {
        return true;
      }
    });
    await driver.end();
    await stop(this.driverProcess);
    this.driverProcess = undefined;
  }

  /// The test build's process among the driver's descendants.
  private programPid(): number | undefined {
    const root = this.driverProcess?.pid;
    if (root === undefined) return undefined;
    const probe = realpathSync(this.probe);
    const children = new Map<number, number[]>();
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        // The parent is the field after the name, which may hold spaces and parentheses.
        const stat = readFileSync(`/proc/${name}/stat`, "utf8");
        const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        children.set(parent, [...(children.get(parent) ?? []), Number(name)]);
      } catch {
        // Gone meanwhile.
      }
    }
    const queue = [root];
    while (queue.length > 0) {
      const pid = queue.shift() as number;
      try {
        if (pid !== root && realpathSync(`/proc/${pid}/exe`) === probe) return pid;
      } catch {
        // Gone, or not ours to read.
      }
      queue.push(...(children.get(pid) ?? []));
    }
    return undefined;
  }

  log(): string {
    return this.driverLog;
  }

  /// Stops the double as a service that went away: its sockets close and its port refuses.
  async stopDouble(): Promise<void> {
    const double = this.double;
    if (double === undefined) return;
    this.double = undefined;
    this.doublePort = Number(new URL(double.api).port);
    await double.close();
  }

  /// Starts the double again on the port it had, over the snapshot it kept; `more` gives what
  /// the snapshot does not keep (accounts, the names shelves show under).
  async startDouble(more: Partial<DoubleOptions> = {}): Promise<ServiceDouble> {
    if (this.doubleOptions?.snapshot === undefined) throw new Error("the double was started without a snapshot");
    this.double = await startServiceDouble({ ...this.doubleOptions, ...more, port: this.doublePort });
    return this.double;
  }
  private doublePort = 0;

  /// A document-start script that stores the UI settings' display theme before the page reads
  /// it. (A write to local storage in the last moments before the program ends may never reach
  /// the disk, so tests set what a start should find this way rather than by a restart.)
  themeScript(theme: string): string {
    const path = join(this.home, `theme-${theme}.js`);
    writeFileSync(
      path,
      `localStorage.setItem("tessellated-grove:ui-settings", ${JSON.stringify(JSON.stringify({ displayTheme: theme }))});\n`,
    );
    return path;
  }

  save(name: string, png: Buffer): string {
    const path = join(this.shots, name);
    writeFileSync(path, png);
    return path;
  }

  async stop(): Promise<void> {
    await stop(this.driverProcess);
    await stop(this.wm);
    if (!this.borrowed) {
      await stop(this.xvfb);
      await this.double?.close();
    }
    detachMounts(this.home);
    rmSync(this.home, { recursive: true, force: true });
  }
}
