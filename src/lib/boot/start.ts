// Start-up of the application page, in its fixed order: the device services, the platform's
// root classes, the measures and watches of the frame, then the React mount. Every watch lives
// as long as the page; nothing here throws to the person except the two boot failures.

import { detectEinkOnce } from "../ui/eink";
import { pageLocalStorage, uiSettings } from "../ui/settings";
import { themeApplier } from "../ui/theme";
import { applyZoom } from "../ui/zoom";
import { listenForCloseRequests } from "./closeRequests";
import { DeviceServices } from "./deviceServices";
import { policeFileDrops } from "./drops";
import { catchOutsideLinks, useDesktopLinks } from "./externalLinks";
import { watchLayoutWidth } from "./layout";
import { InputModality } from "./modality";
import { watchPasswordHints } from "./passwordHints";
import { isDesktopShell, isMacDesktop, isPhoneShell } from "./platform";
import { colourScrollbars, measureScrollbarWidth, watchScrollbarGutter } from "./scrollbars";
import { watchTouchFocus, watchVisualViewport } from "./viewport";
import { appZoomFactor } from "../ui/zoom";

/// The page's device services; later parts add their steps before `start` runs.
export const deviceServices = new DeviceServices();

let gutter: { measure: () => void } | undefined;

deviceServices.add({
  name: "e-ink",
  run: () => {
    detectEinkOnce(uiSettings, pageLocalStorage(), navigator.userAgent, (query) => window.matchMedia(query).matches);
  },
});
deviceServices.add({
  name: "theme and zoom",
  run: () => {
    themeApplier().applyStored(uiSettings);
    applyZoom(uiSettings.read(), document.documentElement, () => gutter?.measure());
    // A change made in the settings shows at once.
    let shownTheme = uiSettings.read().displayTheme;
    uiSettings.subscribe((settings) => {
      if (settings.displayTheme !== shownTheme) {
        shownTheme = settings.displayTheme;
        themeApplier().apply(settings.displayTheme);
      }
      applyZoom(settings, document.documentElement, () => gutter?.measure());
    });
  },
});
deviceServices.add({
  name: "external links",
  run: () => {
    useDesktopLinks();
    catchOutsideLinks(document);
  },
});
deviceServices.add({
  name: "close requests",
  run: async () => {
    if (isDesktopShell()) await listenForCloseRequests();
  },
});

/// The page's input modality (`can-hover`).
export const inputModality = new InputModality({
  root: document.documentElement,
  target: document,
  matches: (query) => window.matchMedia(query).matches,
  now: () => performance.now(),
});

/// What the React side hands to the start: mounting the routes into the root element.
export type Mount = (root: HTMLElement) => void;

/// Runs the page's start; `mount` throws only when React could not mount.
export function startPage(mount: Mount): void {
  const root = document.getElementById("root");
  if (!root) {
    document.body.textContent = "Missing #root";
    return;
  }
  void deviceServices.start();
  const classes = document.documentElement.classList;
  classes.toggle("native-shell", isPhoneShell());
  classes.toggle("desktop-shell", isDesktopShell());
  classes.toggle("desktop-mac", isMacDesktop());
  measureScrollbarWidth(document);
  inputModality.start();
  watchLayoutWidth(window, () => appZoomFactor());
  watchVisualViewport(window);
  watchTouchFocus(document);
  policeFileDrops(window);
  watchPasswordHints(document.documentElement);
  gutter = watchScrollbarGutter(window);
  colourScrollbars(window);
  try {
    mount(root);
  } catch (error) {
    console.error("[boot] React mount failed", error);
    showBootFailure(root, error);
  }
}

export function showBootFailure(root: HTMLElement, error: unknown): void {
  const detail = error instanceof Error ? (error.stack ?? error.message) : String(error);
  const box = document.createElement("div");
  box.className = "boot-failed";
  box.setAttribute("role", "alert");
  const heading = document.createElement("p");
  heading.textContent = "Boot failed";
  const pre = document.createElement("pre");
  pre.textContent = detail;
  box.append(heading, pre);
  root.replaceChildren(box);
}
