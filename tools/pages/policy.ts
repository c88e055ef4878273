// The application page's content-security policy, from the host table: everything from the
// page's own origin, the service's origins where the page talks to them, and the framework's
// asset protocol in both the forms WebKitGTK uses (the bare scheme and its local host).

export interface PolicyOrigins {
  api: string;
  ws: string;
  files: string;
  uploads: readonly string[];
  site: string;
}

const ASSET = ["tg-asset:", "tg-asset://localhost"];
const EMBED_PLAYERS = ["https://www.youtube-nocookie.com", "https://player.vimeo.com", "https://platform.twitter.com"];

export function pagePolicy(origins: PolicyOrigins): string {
  const own = "'self'";
  const directives: [string, string[]][] = [
    ["default-src", [own]],
    ["script-src", [own]],
    ["style-src", [own, "'unsafe-inline'"]],
    ["font-src", [own, "data:"]],
    ["img-src", [own, "data:", "blob:", "https:", origins.files, ...ASSET]],
    ["media-src", [own, "blob:", origins.files, ...ASSET]],
    ["connect-src", [own, origins.api, origins.ws, origins.files, ...origins.uploads, ...ASSET]],
    ["frame-src", [own, origins.site, ...EMBED_PLAYERS]],
    ["worker-src", [own, "blob:"]],
    ["manifest-src", [own]],
    ["object-src", ["'none'"]],
    ["base-uri", [own]],
    ["form-action", [own]],
  ];
  return directives.map(([name, sources]) => `${name} ${Array.from(new Set(sources)).join(" ")}`).join("; ");
}
