// The layout width watch: `data-desk` is "split" when the window, measured in the page's zoomed
// pixels, is at least 1,100 wide, else "stack"; `data-desk-wide` marks a stack of 700 or more.

import { APP_ZOOM_CHANGE } from "../ui/zoom";

export const SPLIT_WIDTH = 1100;
export const WIDE_STACK_WIDTH = 700;

export function deskLayout(windowWidth: number, appZoom: number): { desk: "split" | "stack"; wide: boolean } {
  const width = windowWidth / (appZoom > 0 ? appZoom : 1);
  // A hair of tolerance: 1100 / 1.1 is 999.999… in floating point and must not pass for 1000.
  const split = width + 1e-6 >= SPLIT_WIDTH;
  return { desk: split ? "split" : "stack", wide: !split && width + 1e-6 >= WIDE_STACK_WIDTH };
}

export function watchLayoutWidth(win: Window, zoom: () => number): () => void {
  const root = win.document.documentElement;
  const update = () => {
    const { desk, wide } = deskLayout(win.innerWidth, zoom());
    root.dataset.desk = desk;
    if (wide) root.dataset.deskWide = "";
    else delete root.dataset.deskWide;
  };
  update();
  win.addEventListener("resize", update);
  win.addEventListener("orientationchange", update);
  win.addEventListener(APP_ZOOM_CHANGE, update);
  return () => {
    win.removeEventListener("resize", update);
    win.removeEventListener("orientationchange", update);
    win.removeEventListener(APP_ZOOM_CHANGE, update);
  };
}
