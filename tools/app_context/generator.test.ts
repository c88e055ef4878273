import { readFileSync } from "node:fs";
import { join } from "node:path";

import { describe, expect, it } from "vitest";

import { labelsGranted, resolveAcl } from "./acl";
import { buildSlots, keyHash, scriptHash } from "./assets";
import { checkConfig, ConfigError } from "./config";
import { decodePng } from "./png";

const appFolder = join(__dirname, "..", "..", "native", "app");
const raw = JSON.parse(readFileSync(join(appFolder, "config.json"), "utf8")) as Record<string, unknown>;
const config = checkConfig(raw);

describe("the resolved grants", () => {
  const acl = resolveAcl(config);
  const keysOf = (label: string) => acl.entries.filter((entry) => labelsGranted(acl, entry.key).includes(label));

  it("counts the keys each window holds from the lists themselves", () => {
    expect(keysOf("tray").length).toBe(12);
    expect(keysOf("main").length).toBe(161);
    expect(acl.entries.length).toBe(169);
  });

  it("grants the tray panel its seven commands and nothing of the main window's", () => {
    expect(labelsGranted(acl, "tray_fit")).toEqual(["tray"]);
    expect(labelsGranted(acl, "tray_status")).toEqual(["main"]);
    expect(labelsGranted(acl, "plugin:window|hide")).toEqual(["tray"]);
    expect(labelsGranted(acl, "plugin:window|set_size")).toEqual([]);
    expect(labelsGranted(acl, "plugin:event|listen")).toEqual(["main", "tray"]);
  });

  it("keeps the entries in byte order, as the program searches them", () => {
    const keys = acl.entries.map((entry) => entry.key);
    expect([...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))).toEqual(keys);
  });

  it("refuses a capability that names a permission nobody defined", () => {
    const broken = checkConfig({ ...raw, capabilities: [{ identifier: "x", windows: ["main"], permissions: ["allow-nothing"] }] });
    expect(() => resolveAcl(broken)).toThrow("capability x: no permission named allow-nothing");
  });
});

describe("the asset index", () => {
  it("hashes keys with 64-bit FNV-1a, as the program looks them up", () => {
    expect(keyHash("")).toBe(0xcbf29ce484222325n);
    expect(keyHash("a")).toBe(0xaf63dc4c8601ec8cn);
  });

  it("finds every key by probing from its hash", () => {
    const keys = Array.from({ length: 40 }, (_, i) => `/assets/chunk-${i}.js`);
    const slots = buildSlots(keys);
    expect(slots.length).toBe(128);
    for (const [index, key] of keys.entries()) {
      let slot = Number(keyHash(key) & BigInt(slots.length - 1));
      while (slots[slot] !== index + 1) {
        expect(slots[slot]).not.toBe(0);
        slot = (slot + 1) % slots.length;
      }
    }
  });

  it("writes a script's hash in the shape a policy's script-src takes", () => {
    expect(scriptHash(Buffer.from("console.log(1)"))).toBe("'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='");
  });
});

describe("the configuration check", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["an unknown window key", { windows: [{ label: "main", widht: 3 }] }, "windows[0].widht: is not a window key the framework knows"],
    ["a window key of the wrong kind", { windows: [{ label: "main", visible: "no" }] }, "windows[0].visible: must be a boolean"],
    ["an unsupported window setting turned on", { windows: [{ label: "main", fullscreen: true }] }, "windows[0].fullscreen: is not supported by the framework; leave it false"],
    ["a colour that is not one", { windows: [{ label: "main", backgroundColor: "e8e6e2" }] }, 'windows[0].backgroundColor: must be "#rrggbb" or "#rrggbbaa"'],
    ["a label used twice", { windows: [{ label: "main" }, { label: "main" }] }, "config.windows: the label main is used twice"],
    ["a development address that is not loopback", { build: { frontendDist: "../dist", devUrl: "http://example.com:5173" } }, "config.build.devUrl: must be a loopback http address with a port"],
    ["a version that is not semantic", { version: "2" }, "config.version: must be a semantic version"],
  ];
  it.each(cases)("refuses %s", (_, change, message) => {
    expect(() => checkConfig({ ...raw, ...change })).toThrow(ConfigError);
    expect(() => checkConfig({ ...raw, ...change })).toThrow(message);
  });
});

describe("the window icon", () => {
  it("decodes to 32 x 32 RGBA pixels, 4,096 bytes", () => {
    const icon = decodePng(readFileSync(join(appFolder, "icon-32.png")));
    expect([icon.width, icon.height, icon.pixels.length]).toEqual([32, 32, 4096]);
    expect(icon.pixels[3]).toBe(0); // the rounded corner is transparent
  });
});
