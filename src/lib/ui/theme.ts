// Display themes: which look a stored choice shows, and applying it to the document, its
// theme-colour metas and the desktop window's title bar. The three looks differ only in the
// CSS variables of the token sheet; this module toggles the classes that pick them.

import { invoke, isDesktopShell } from "../desktop/framework";
import type { DisplayTheme, UiSettingsStore } from "./settings";
import { uiSettings } from "./settings";

/// The look a theme shows: "system" resolves to one of the other two.
export type ShownTheme = "simulated" | "night" | "real";

export const DISPLAY_THEME_CHANGE = "display-theme-change";

export interface DisplayThemeChange {
  theme: DisplayTheme;
  shown: ShownTheme;
}

export const DARK_QUERY = "(prefers-color-scheme: dark)";

/// Each look's class, colour scheme and the two colours the window frame takes.
export const LOOKS: Readonly<Record<ShownTheme, { className?: string; scheme: string; desk: string; ink: string }>> = {
  simulated: { scheme: "only light", desk: "#e2dfd8", ink: "#1d1b18" },
  night: { className: "theme-night", scheme: "dark", desk: "#181715", ink: "#e6e2d9" },
  real: { className: "theme-real-eink", scheme: "only light", desk: "#ffffff", ink: "#000000" },
};

export function resolveTheme(theme: DisplayTheme, prefersDark: boolean): ShownTheme {
  if (theme === "system") return prefersDark ? "night" : "simulated";
  return theme;
}

/// A colour as the shell takes it: "#" and six lower-case hexadecimal digits, or nothing.
export function frameColor(value: string): string | undefined {
  const text = value.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(text)) return text;
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(text);
  if (short) return `#${short[1]}${short[1]}${short[2]}${short[2]}${short[3]}${short[3]}`;
  return undefined;
}

/// What applying a theme touches, so tests can run it on a bare document.
export interface ThemeHost {
  document: Document;
  matchMedia(query: string): MediaQueryList;
  desktop(): boolean;
  sendTitlebarColors(colors: { paper: string; ink: string; scheme: "system" | "dark" | "light" }): Promise<unknown>;
}

export function pageThemeHost(): ThemeHost {
  return {
    document,
    matchMedia: (query) => window.matchMedia(query),
    desktop: isDesktopShell,
    sendTitlebarColors: (colors) => invoke("set_titlebar_colors", colors),
  };
}

function metaNamed(doc: Document, name: string, media?: string): HTMLMetaElement {
  for (const meta of Array.from(doc.head.querySelectorAll<HTMLMetaElement>(`meta[name="${name}"]`))) {
    if ((meta.getAttribute("media") ?? undefined) === media) return meta;
  }
  const meta = doc.createElement("meta");
  meta.name = name;
  if (media) meta.setAttribute("media", media);
  doc.head.append(meta);
  return meta;
}

function applyOnce(host: ThemeHost, theme: DisplayTheme): void {
  const doc = host.document;
  const root = doc.documentElement;
  const shown = resolveTheme(theme, host.matchMedia(DARK_QUERY).matches);
  root.classList.toggle("theme-real-eink", shown === "real");
  root.classList.toggle("theme-night", shown === "night");
  root.style.colorScheme = shown === "night" ? "dark" : "only light";
  metaNamed(doc, "color-scheme").content = shown === "night" ? "dark" : "light only";

  const style = doc.defaultView?.getComputedStyle(root);
  const desk = style?.getPropertyValue("--desk").trim() ?? "";
  const ink = style?.getPropertyValue("--ink").trim() ?? "";
  if (desk) {
    root.style.backgroundColor = desk;
    if (doc.body) doc.body.style.backgroundColor = desk;
    for (const meta of Array.from(doc.head.querySelectorAll('meta[name="theme-color"]'))) {
      if ((meta.getAttribute("media") ?? "").includes("dark")) meta.remove();
    }
    metaNamed(doc, "theme-color").content = desk;
    metaNamed(doc, "theme-color", "(prefers-color-scheme: light)").content = desk;
    metaNamed(doc, "msapplication-TileColor").content = desk;
    metaNamed(doc, "msapplication-navbutton-color").content = desk;
    const paper = frameColor(desk);
    const inkColor = frameColor(ink);
    if (ink && paper && inkColor && host.desktop()) {
      const scheme = theme === "system" ? "system" : shown === "night" ? "dark" : "light";
      host.sendTitlebarColors({ paper, ink: inkColor, scheme }).catch(() => {
        // The frame keeps its last colours; the page itself is already right.
      });
    }
  }
  const detail: DisplayThemeChange = { theme, shown };
  doc.defaultView?.dispatchEvent(new CustomEvent(DISPLAY_THEME_CHANGE, { detail }));
}

/// Applies themes to one document and, for "system", follows the operating system's dark
/// setting until another theme is applied.
export class ThemeApplier {
  private stopFollowing: (() => void) | undefined;

  constructor(private readonly host: ThemeHost) {}

  apply(theme: DisplayTheme): void {
    this.stopFollowing?.();
    this.stopFollowing = undefined;
    applyOnce(this.host, theme);
    if (theme !== "system") return;
    const query = this.host.matchMedia(DARK_QUERY);
    const follow = () => applyOnce(this.host, "system");
    query.addEventListener("change", follow);
    this.stopFollowing = () => query.removeEventListener("change", follow);
  }

  applyStored(store: UiSettingsStore = uiSettings): void {
    this.apply(store.read().displayTheme);
  }
}

let pageApplier: ThemeApplier | undefined;

/// The page's one applier (made on first use, since it needs the document).
export function themeApplier(): ThemeApplier {
  pageApplier ??= new ThemeApplier(pageThemeHost());
  return pageApplier;
}
