// The service's host names, one table for every home of the engine and for the native
// side, which compiles the same file in. The values are build inputs.
import table from "./hosts.json";
import uploadList from "./uploads.json";

export type HostKey = "zone" | "home" | "app" | "api" | "ws" | "files" | "notify" | "cookieDomain" | "short";
export type Hosts = Readonly<Record<HostKey, string>>;

export const HOST_KEYS: readonly HostKey[] = [
  "zone",
  "home",
  "app",
  "api",
  "ws",
  "files",
  "notify",
  "cookieDomain",
  "short",
];

export const hosts: Hosts = Object.freeze({ ...table });

/** Origins of signed uploads: two https origins of the object store. */
export const uploadOrigins: readonly string[] = Object.freeze([...uploadList]);

/** The service's API origin, as the helper's network record compares it. */
export function apiOrigin(h: Hosts = hosts): string {
  return `https://${h.api.toLowerCase()}`;
}

/** The origin of the web socket. */
export function socketOrigin(h: Hosts = hosts): string {
  return `wss://${h.ws.toLowerCase()}`;
}
