// Resolves the capabilities into the table the framework enforces: each command key with the
// window labels that may invoke it. An app command's key is its name; a framework command's
// key is "plugin:<plugin>|<command>".

import { type AppConfig, ConfigError } from "./config";

export interface ResolvedAcl {
  labels: string[]; // bit i of an entry's mask grants labels[i]
  entries: { key: string; windows: number }[]; // sorted by key, byte order
}

export function frameworkKey(plugin: string, command: string): string {
  return `plugin:${plugin}|${command}`;
}

function byteOrder(a: string, b: string): number {
  const left = Buffer.from(a, "utf8");
  const right = Buffer.from(b, "utf8");
  return Buffer.compare(left, right);
}

export function resolveAcl(config: AppConfig): ResolvedAcl {
  const grants = new Map<string, Set<string>>();
  const labels: string[] = [];
  for (const capability of config.capabilities) {
    const keys: string[] = [];
    for (const permission of capability.permissions) {
      const commands = config.permissions[permission];
      if (!commands) {
        throw new ConfigError(`capability ${capability.identifier}: no permission named ${permission}`);
      }
      keys.push(...commands);
    }
    for (const [plugin, commands] of Object.entries(capability.framework)) {
      keys.push(...commands.map((command) => frameworkKey(plugin, command)));
    }
    for (const label of capability.windows) {
      if (!labels.includes(label)) labels.push(label);
      for (const key of keys) {
        let granted = grants.get(key);
        if (!granted) grants.set(key, (granted = new Set()));
        granted.add(label);
      }
    }
  }
  if (labels.length > 32) throw new ConfigError("at most 32 window labels can hold grants");
  const entries = [...grants.entries()]
    .map(([key, granted]) => ({
      key,
      windows: [...granted].reduce((mask, label) => mask | (1 << labels.indexOf(label)), 0) >>> 0,
    }))
    .sort((a, b) => byteOrder(a.key, b.key));
  return { labels, entries };
}

export function labelsGranted(acl: ResolvedAcl, key: string): string[] {
  const entry = acl.entries.find((candidate) => candidate.key === key);
  if (!entry) return [];
  return acl.labels.filter((_, index) => (entry.windows >>> index) & 1);
}
