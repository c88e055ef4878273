// Zoom: the note text's scale and the whole page's zoom. The page zooms itself (the window's
// own zoom keys are off), so every measure of the viewport is divided by the zoom.

import type { UiSettings } from "./settings";

export const APP_ZOOM_CHANGE = "app-zoom-change";

/// The note editor's text scale for a note zoom percent, to four decimals.
export function noteFontScale(noteZoom: number): number {
  return Math.round(0.9 * noteZoom * 100) / 10_000;
}

/// The page's zoom factor (1 at 100 %).
export function appZoomFactor(root: HTMLElement = document.documentElement): number {
  const value = Number.parseFloat(getComputedStyle(root).getPropertyValue("--app-zoom"));
  return Number.isFinite(value) && value > 0 ? value : 1;
}

/// Sets both zoom variables; tells "app-zoom-change" listeners when the page zoom changed.
/// `measureGutter` runs after the page zoom is set, since the gutter's width follows it.
export function applyZoom(
  settings: Pick<UiSettings, "noteZoom" | "appZoom">,
  root: HTMLElement = document.documentElement,
  measureGutter?: () => void,
): void {
  root.style.setProperty("--note-font-scale", String(noteFontScale(settings.noteZoom)));
  const before = root.style.getPropertyValue("--app-zoom");
  const zoom = String(settings.appZoom / 100);
  root.style.setProperty("--app-zoom", zoom);
  measureGutter?.();
  if (before !== zoom) root.ownerDocument.defaultView?.dispatchEvent(new Event(APP_ZOOM_CHANGE));
}
