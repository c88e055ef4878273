// Mathematics drawn with KaTeX. A formula comes from a note, so KaTeX trusts nothing (no
// \href, \url or \includegraphics), stops runaway macros and caps sizes; a formula that fails
// shows its source with KaTeX's error.
//
// Callable from the page's thread (it needs a DOM).
//
// KaTeX is a quarter of a megabyte of script that no first screen needs, so it is fetched on
// first use: until it has arrived a formula shows its source, then it is drawn in place.

type Katex = (typeof import("katex"))["default"];

let katex: Katex | undefined;
let loading: Promise<Katex> | undefined;

/** Fetches KaTeX once; later calls share the same answer. */
export function loadMath(): Promise<Katex> {
  loading ??= import("katex").then(
    (module) => (katex = module.default),
    (error: unknown) => {
      loading = undefined; // a later formula may try again
      throw error;
    },
  );
  return loading;
}

export const KATEX_OPTIONS = { trust: false, maxExpand: 1000, maxSize: 20, strict: "ignore", throwOnError: true } as const;

/**
 * Draws the formula into `element`; answers the error text when it fails (the source is then shown).
 * Before KaTeX has arrived the source is shown and `drawn` is called once the formula has been
 * drawn in its place (its height may have changed).
 */
export function renderMath(tex: string, element: HTMLElement, display: boolean, drawn?: () => void): string | null {
  if (!katex) {
    element.textContent = tex;
    loadMath().then(
      () => {
        draw(katex as Katex, tex, element, display);
        drawn?.();
      },
      () => undefined, // the source stays shown
    );
    return null;
  }
  return draw(katex, tex, element, display);
}

function draw(katex: Katex, tex: string, element: HTMLElement, display: boolean): string | null {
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
