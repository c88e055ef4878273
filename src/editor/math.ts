// Mathematics drawn with KaTeX. A formula comes from a note, so KaTeX trusts nothing (no
// \href, \url or \includegraphics), stops runaway macros and caps sizes; a formula that fails
// shows its source with KaTeX's error.
//
// Callable from the page's thread (it needs a DOM).

import katex from "katex";

export const KATEX_OPTIONS = { trust: false, maxExpand: 1000, maxSize: 20, strict: "ignore", throwOnError: true } as const;

/** Draws the formula into `element`; answers the error text when it fails (the source is then shown). */
export function renderMath(tex: string, element: HTMLElement, display: boolean): string | null {
  try {
    katex.render(tex, element, { ...KATEX_OPTIONS, displayMode: display });
    return null;
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    element.textContent = "";
    const source = element.ownerDocument.createElement("code");
    source.textContent = tex;
    const why = element.ownerDocument.createElement("span");
    why.className = "cm-math-error";
    why.textContent = message;
    element.append(source, why);
    return message;
  }
}
