// Reads and checks the application's configuration file. Everything the program may not get
// wrong at run time is refused here, at build time, with the key that is wrong.

export interface WindowEntry {
  label: string;
  [key: string]: unknown;
}

export interface AppConfig {
  productName: string;
  mainBinaryName: string;
  version: string;
  identifier: string;
  package: { name: string; authors: string; description: string };
  build: { devUrl?: string; frontendDist: string };
  windowIcon?: string;
  windows: WindowEntry[];
  plugins: Record<string, unknown>;
  permissions: Record<string, string[]>;
  capabilities: Capability[];
}

export interface Capability {
  identifier: string;
  windows: string[];
  permissions: string[];
  // The framework's own commands granted, by plugin name.
  framework: Record<string, string[]>;
}

// The window keys the framework reads, with their kinds. Keys it does not support may appear
// only with the value that asks for nothing.
const windowKeys: Record<string, "string" | "number" | "boolean" | "color"> = {
  label: "string",
  create: "boolean",
  url: "string",
  title: "string",
  width: "number",
  height: "number",
  minWidth: "number",
  minHeight: "number",
  resizable: "boolean",
  maximizable: "boolean",
  minimizable: "boolean",
  closable: "boolean",
  decorations: "boolean",
  visible: "boolean",
  focus: "boolean",
  focusable: "boolean",
  shadow: "boolean",
  backgroundColor: "color",
  dragDropEnabled: "boolean",
  useHttpsScheme: "boolean",
  center: "boolean",
  maximized: "boolean",
  alwaysOnTop: "boolean",
  skipTaskbar: "boolean",
  zoomHotkeysEnabled: "boolean",
};
const unsupportedWindowKeys = ["fullscreen", "transparent", "alwaysOnBottom"];

export class ConfigError extends Error {}

function fail(where: string, what: string): never {
  throw new ConfigError(`${where}: ${what}`);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(record: Record<string, unknown>, key: string, where: string): string {
  const value = record[key];
  if (typeof value !== "string" || value === "") fail(`${where}.${key}`, "must be a text");
  return value;
}

function texts(value: unknown, where: string): string[] {
  if (!Array.isArray(value) || !value.every((item) => typeof item === "string")) {
    fail(where, "must be a list of texts");
  }
  return value as string[];
}

export const colorPattern = /^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$/;

function checkWindow(entry: unknown, index: number): WindowEntry {
  const where = `windows[${index}]`;
  if (!isRecord(entry)) fail(where, "must be an object");
  text(entry, "label", where);
  for (const [key, value] of Object.entries(entry)) {
    if (unsupportedWindowKeys.includes(key)) {
      if (value !== false) fail(`${where}.${key}`, "is not supported by the framework; leave it false");
      continue;
    }
    const kind = windowKeys[key];
    if (!kind) fail(`${where}.${key}`, "is not a window key the framework knows");
    if (kind === "color") {
      if (typeof value !== "string" || !colorPattern.test(value)) fail(`${where}.${key}`, 'must be "#rrggbb" or "#rrggbbaa"');
    } else if (typeof value !== kind) {
      fail(`${where}.${key}`, `must be a ${kind}`);
    }
  }
  return entry as WindowEntry;
}

export function checkConfig(raw: unknown): AppConfig {
  if (!isRecord(raw)) fail("config", "must be an object");
  for (const key of ["productName", "mainBinaryName", "version", "identifier"]) text(raw, key, "config");
  if (!/^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?$/.test(raw.version as string)) fail("config.version", "must be a semantic version");
  if (!isRecord(raw.package)) fail("config.package", "must be an object");
  for (const key of ["name", "authors", "description"]) text(raw.package, key, "config.package");
  if (!isRecord(raw.build)) fail("config.build", "must be an object");
  text(raw.build, "frontendDist", "config.build");
  if (raw.build.devUrl !== undefined && !/^http:\/\/(localhost|127\.0\.0\.1|\[::1\]):\d+\/?$/.test(String(raw.build.devUrl))) {
    fail("config.build.devUrl", "must be a loopback http address with a port");
  }
  if (!Array.isArray(raw.windows)) fail("config.windows", "must be a list");
  const windows = raw.windows.map(checkWindow);
  const labels = new Set<string>();
  for (const window of windows) {
    if (labels.has(window.label)) fail("config.windows", `the label ${window.label} is used twice`);
    labels.add(window.label);
  }
  if (!isRecord(raw.plugins)) fail("config.plugins", "must be an object");
  if (!isRecord(raw.permissions)) fail("config.permissions", "must be an object");
  const permissions: Record<string, string[]> = {};
  for (const [name, commands] of Object.entries(raw.permissions)) {
    permissions[name] = texts(commands, `config.permissions.${name}`);
  }
  if (!Array.isArray(raw.capabilities)) fail("config.capabilities", "must be a list");
  const capabilities = raw.capabilities.map((entry, index): Capability => {
    const where = `config.capabilities[${index}]`;
    if (!isRecord(entry)) fail(where, "must be an object");
    const framework: Record<string, string[]> = {};
    if (entry.framework !== undefined) {
      if (!isRecord(entry.framework)) fail(`${where}.framework`, "must be an object");
      for (const [plugin, commands] of Object.entries(entry.framework)) {
        framework[plugin] = texts(commands, `${where}.framework.${plugin}`);
      }
    }
    return {
      identifier: text(entry, "identifier", where),
      windows: texts(entry.windows, `${where}.windows`),
      permissions: texts(entry.permissions, `${where}.permissions`),
      framework,
    };
  });
  return { ...(raw as unknown as AppConfig), windows, permissions, capabilities };
}
