// The double as a process: parses its flags, starts, prints one JSON line with its origins and
// control token, and serves until SIGTERM or until its standard input closes.

import { readFileSync } from "node:fs";
import { DOOR_LIMITS } from "../../shared/src/engine/model";
import type { App } from "../../shared/src/engine/run";
import { testApp } from "../../shared/src/engine/testApp.test-support";
import { marksApp } from "../../shared/src/marksApp/app";
import { notesBurials } from "../../shared/src/notesApp/burial";
import { startServiceDouble, type DoubleOptions } from "./serviceDouble";
import type { ShelfSpec } from "./shelves";
import { ownOf, putOwn } from "../../shared/src/engine/own";

// The notes app buries as the service does: with folder.bury for the burier alone.
const APPS: Record<string, App> = { test: testApp, notes: notesBurials.app };
/** The apps a person's own shelf may run. */
const PERSON_APPS: Record<string, App> = { marks: marksApp };

function fail(message: string): never {
  process.stderr.write(`service double: ${message}\n`);
  process.exit(2);
}

function readText(path: string): string {
  try {
    return readFileSync(path, "utf8");
  } catch (e) {
    return fail(`cannot read ${path}: ${e instanceof Error ? e.message : String(e)}`);
  }
}

function parse(argv: readonly string[]): DoubleOptions {
  const sessions: Record<string, string> = {};
  const shelves = new Map<string, ShelfSpec>();
  const origins: string[] = [];
  let port = 0;
  let filesPort: number | undefined;
  let app: App | undefined;
  let personApp: App | undefined;
  let key: string | undefined;
  let cert: string | undefined;
  let nextPorts = false;
  let compactFrames = false;
  let snapshot: string | undefined;
  let entry: number | undefined;
  let request: number | undefined;
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === "--next-ports") {
      nextPorts = true;
      continue;
    }
    if (flag === "--compact-frames") {
      compactFrames = true;
      continue;
    }
    const value = argv[i + 1];
    if (value === undefined) fail(`${flag} needs a value`);
    i++;
    switch (flag) {
      case "--port":
        port = Number(value);
        break;
      case "--files-port":
        filesPort = Number(value);
        break;
      case "--app":
        if (!Object.prototype.hasOwnProperty.call(APPS, value)) fail(`no app named ${value}; known: ${Object.keys(APPS).join(", ")}`);
        app = APPS[value];
        break;
      case "--person-app":
        personApp = ownOf(PERSON_APPS, value);
        if (personApp === undefined) fail(`no person app named ${value}; known: ${Object.keys(PERSON_APPS).join(", ")}`);
        break;
      case "--session": {
        const eq = value.indexOf("=");
        if (eq <= 0) fail("--session takes ID=UID");
        putOwn(sessions, value.slice(0, eq), value.slice(eq + 1));
        break;
      }
      case "--shelf": {
        const [id, uid, role] = value.split(":");
        if (!id || !uid || !role) fail("--shelf takes SHELF:UID:ROLE");
        const spec = shelves.get(id) ?? { id, members: {} };
        putOwn(spec.members, uid, role);
        shelves.set(id, spec);
        break;
      }
      case "--grant": {
        // SHELF:UID:FOLDER=LEVEL; a folder id holds no ":" or "=", and "root" names the root.
        const match = /^([^:]+):([^:]+):([^:=]+)=([a-z]+)$/.exec(value);
        if (match === null) fail("--grant takes SHELF:UID:FOLDER=LEVEL");
        const [, id, uid, folder, level] = match as unknown as [string, string, string, string, string];
        const spec = shelves.get(id) ?? { id, members: {} };
        spec.grants ??= {};
        const held = ownOf(spec.grants, uid) ?? {};
        putOwn(held, folder === "root" ? "" : folder, level);
        putOwn(spec.grants, uid, held);
        shelves.set(id, spec);
        break;
      }
      case "--origin":
        origins.push(value);
        break;
      case "--tls-key":
        key = readText(value);
        break;
      case "--tls-cert":
        cert = readText(value);
        break;
      case "--snapshot":
        snapshot = value;
        break;
      case "--entry-limit":
        entry = Number(value);
        break;
      case "--request-limit":
        request = Number(value);
        break;
      default:
        fail(`unknown flag ${flag}`);
    }
  }
  if (app === undefined) fail("--app is needed");
  if (!Number.isInteger(port) || port < 0 || port > 65535) fail("--port takes a port number");
  const options: DoubleOptions = { port, app, sessions, shelves: [...shelves.values()], origins };
  if (app === notesBurials.app) options.burials = notesBurials;
  if (personApp !== undefined) options.personApp = personApp;
  if (filesPort !== undefined) options.filesPort = filesPort;
  if (nextPorts) {
    if (filesPort !== undefined) fail("--next-ports and --files-port do not go together");
    options.nextPorts = true;
  }
  if (compactFrames) options.compactFrames = true;
  if (snapshot !== undefined) options.snapshot = snapshot;
  if (entry !== undefined || request !== undefined) {
    const limits = { entry: entry ?? DOOR_LIMITS.entry, request: request ?? DOOR_LIMITS.request };
    if (!Number.isSafeInteger(limits.entry) || limits.entry < 1 || !Number.isSafeInteger(limits.request) || limits.request < 1) fail("--entry-limit and --request-limit take a number of bytes");
    options.entryLimits = limits;
  }
  if (key !== undefined && cert !== undefined) options.tls = { key, cert };
  else if (key !== undefined || cert !== undefined) fail("--tls-key and --tls-cert go together");
  return options;
}

const options = parse(process.argv.slice(2));
const double = await startServiceDouble(options).catch((e: unknown) => fail(e instanceof Error ? e.message : String(e)));
process.stdout.write(JSON.stringify({ api: double.api, ws: double.ws, files: double.files, uploads: double.uploads, control: double.control, token: double.token }) + "\n");
const stop = (): void => {
  void double.close().then(() => process.exit(0));
};
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
