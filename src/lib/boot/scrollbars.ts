// Scroll bars: the classic bar's width and the stable gutter, measured into CSS variables, and
// the thumb's colour, which turns full while an area scrolls and fades to its idle colour after.

import { DISPLAY_THEME_CHANGE } from "../ui/theme";

export const FADE_DELAY_MS = 280;
export const FADE_MS = 1250;

function measureBox(doc: Document, gutter: boolean): number {
  const box = doc.createElement("div");
  box.style.cssText = `position:absolute;top:-9999px;width:100px;height:100px;overflow:scroll;visibility:hidden${
    gutter ? ";overflow:auto;scrollbar-gutter:stable" : ""
  }`;
  doc.body.append(box);
  const width = box.offsetWidth - box.clientWidth;
  box.remove();
  return width;
}

export function measureScrollbarWidth(doc: Document): void {
  doc.documentElement.style.setProperty("--scrollbar-w", `${measureBox(doc, false)}px`);
}

/// Measures the gutter now and after every resize, at most once per animation frame; answers
/// the measure function (the zoom calls it too) and a stop.
export function watchScrollbarGutter(win: Window): { measure: () => void; stop: () => void } {
  const doc = win.document;
  const measure = () => doc.documentElement.style.setProperty("--scrollbar-gutter", `${measureBox(doc, true)}px`);
  let pending = 0;
  const onResize = () => {
    if (pending) return;
    pending = win.requestAnimationFrame(() => {
      pending = 0;
      measure();
    });
  };
  measure();
  win.addEventListener("resize", onResize);
  return { measure, stop: () => win.removeEventListener("resize", onResize) };
}

/// The quartic ease-out the fade follows.
export function fadeEase(t: number): number {
  const clamped = Math.min(1, Math.max(0, t));
  return 1 - (1 - clamped) ** 4;
}

function withAlpha(color: string, alpha: number): string {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color.trim());
  if (!hex) return color;
  const [r, g, b] = [hex[1], hex[2], hex[3]].map((part) => Number.parseInt(part ?? "0", 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

function scrollableAncestor(node: EventTarget | null, doc: Document): HTMLElement | undefined {
  let element = node instanceof Element ? node : undefined;
  while (element) {
    if (element instanceof HTMLElement && (element.scrollHeight > element.clientHeight || element.scrollWidth > element.clientWidth)) {
      const overflow = getComputedStyle(element);
      if (/(auto|scroll)/.test(overflow.overflowY + overflow.overflowX)) return element;
    }
    element = element.parentElement ?? undefined;
  }
  return doc.scrollingElement instanceof HTMLElement ? doc.scrollingElement : undefined;
}

/// Starts the thumbs' colouring; answers a stop.
export function colourScrollbars(win: Window): () => void {
  const doc = win.document;
  const root = doc.documentElement;
  let active = "";
  let idleAlpha = 0.55;
  let base = "";
  const readColours = () => {
    const eink = root.classList.contains("theme-real-eink");
    const style = getComputedStyle(root);
    base = style.getPropertyValue(eink ? "--ink" : "--line").trim();
    idleAlpha = eink ? 0.16 : 0.55;
    active = base;
    root.style.setProperty("--sb-thumb", active);
    root.style.setProperty("--sb-thumb-idle", withAlpha(base, idleAlpha));
  };
  readColours();
  const fades = new Map<HTMLElement, { timer: number; frame: number }>();
  const onScroll = (event: Event) => {
    const element = scrollableAncestor(event.target === doc ? doc.scrollingElement : event.target, doc);
    if (!element) return;
    const running = fades.get(element);
    if (running) {
      win.clearTimeout(running.timer);
      win.cancelAnimationFrame(running.frame);
    }
    element.style.setProperty("--sb-thumb-idle", active);
    const fade = { timer: 0, frame: 0 };
    fade.timer = win.setTimeout(() => {
      const start = win.performance.now();
      const step = () => {
        const t = (win.performance.now() - start) / FADE_MS;
        const alpha = 1 - (1 - idleAlpha) * fadeEase(t);
        element.style.setProperty("--sb-thumb-idle", withAlpha(base, alpha));
        if (t < 1) fade.frame = win.requestAnimationFrame(step);
        else {
          element.style.removeProperty("--sb-thumb-idle");
          fades.delete(element);
        }
      };
      fade.frame = win.requestAnimationFrame(step);
    }, FADE_DELAY_MS);
    fades.set(element, fade);
  };
  const options = { capture: true, passive: true } as const;
  for (const type of ["scroll", "wheel", "touchmove"]) doc.addEventListener(type, onScroll, options);
  win.addEventListener(DISPLAY_THEME_CHANGE, readColours);
  return () => {
    for (const type of ["scroll", "wheel", "touchmove"]) doc.removeEventListener(type, onScroll, options);
    win.removeEventListener(DISPLAY_THEME_CHANGE, readColours);
  };
}
