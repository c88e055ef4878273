// The page build's version text: "v", major, minor and the build count, then a middle dot and
// the build's short commit id when the build had one. The page builder fills the two values in.

declare const __TG_PAGE_VERSION__: string | undefined;
declare const __TG_PAGE_COMMIT__: string | undefined;

export function versionText(
  version: string | undefined = typeof __TG_PAGE_VERSION__ === "string" ? __TG_PAGE_VERSION__ : undefined,
  commit: string | undefined = typeof __TG_PAGE_COMMIT__ === "string" ? __TG_PAGE_COMMIT__ : undefined,
): string {
  const base = `v${version || "0.0.0"}`;
  return commit ? `${base} · ${commit}` : base;
}
