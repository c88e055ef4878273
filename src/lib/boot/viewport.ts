// The visual viewport's bottom edge, which editors keep the caret above when an on-screen
// keyboard takes part of the window, and whether the last press was a touch.

let lastPressWasTouch = false;

export function lastPointerWasTouch(): boolean {
  return lastPressWasTouch;
}

export function watchTouchFocus(doc: Document): () => void {
  const down = (event: Event) => {
    const type = (event as PointerEvent).pointerType;
    lastPressWasTouch = type === "touch" || type === "pen";
  };
  const key = (event: Event) => {
    const target = event.target;
    const text = target instanceof HTMLElement && (target.isContentEditable || target.matches("input, textarea"));
    if (!text) lastPressWasTouch = false;
  };
  doc.addEventListener("pointerdown", down, { capture: true, passive: true });
  doc.addEventListener("keydown", key, { capture: true });
  return () => {
    doc.removeEventListener("pointerdown", down, { capture: true });
    doc.removeEventListener("keydown", key, { capture: true });
  };
}

export function watchVisualViewport(win: Window): () => void {
  const root = win.document.documentElement;
  const viewport = win.visualViewport;
  const update = () => {
    const bottom = viewport ? viewport.offsetTop + viewport.height : win.innerHeight;
    root.style.setProperty("--viewport-bottom", `${Math.round(bottom)}px`);
  };
  const onFocus = (event: Event) => {
    const target = event.target;
    if (lastPressWasTouch && target instanceof HTMLElement && (target.isContentEditable || target.matches("input, textarea"))) update();
  };
  update();
  viewport?.addEventListener("resize", update);
  viewport?.addEventListener("scroll", update);
  win.document.addEventListener("focusin", onFocus);
  return () => {
    viewport?.removeEventListener("resize", update);
    viewport?.removeEventListener("scroll", update);
    win.document.removeEventListener("focusin", onFocus);
  };
}
