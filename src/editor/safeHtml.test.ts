// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { loadMath, renderMath } from "./math";
import { safeHtml } from "./safeHtml";

function drawn(html: string): string {
  const div = document.createElement("div");
  div.appendChild(safeHtml(html));
  return div.innerHTML;
}

describe("safe HTML", () => {
  it.each([
    ["a script is dropped with its text", "<b>a</b><script>alert(1)</script>", "<b>a</b>"],
    ["an iframe and srcdoc are dropped", '<iframe srcdoc="<script>x</script>"></iframe>ok', "ok"],
    ["event attributes are dropped", '<img src="https://x.example/a.png" onerror="alert(1)" alt="a">', '<img src="https://x.example/a.png" alt="a">'],
    ["javascript: links in any case", '<a href="JaVaScRiPt:alert(1)">x</a>', "<a>x</a>"],
    ["entity-encoded javascript: links", '<a href="&#106;avascript:alert(1)">x</a>', "<a>x</a>"],
    ["javascript: with blanks and tabs inside", '<a href=" java\tscript:alert(1)">x</a>', "<a>x</a>"],
    ["data:text/html links and images", '<a href="data:text/html,<b>x</b>">x</a><img src="data:text/html;base64,PGI+">', "<a>x</a><img>"],
    ["svg with a script", "<svg><script>alert(1)</script><text>t</text></svg>after", "after"],
    ["style and unknown elements: their text stays, the element goes", "<custom-el>kept</custom-el><style>p{}</style>", "kept"],
    ["allowed markup and attributes are kept", '<details open=""><summary title="t">s</summary><p dir="rtl" lang="ar">x</p></details>', '<details open=""><summary title="t">s</summary><p dir="rtl" lang="ar">x</p></details>'],
    ["http, https and mailto links are kept", '<a href="https://x.example/p?q=1">a</a><a href="mailto:a@b.example">m</a>', '<a href="https://x.example/p?q=1">a</a><a href="mailto:a@b.example">m</a>'],
    ["raster data images are kept", '<img src="data:image/png;base64,iVBORw0KGgo=">', '<img src="data:image/png;base64,iVBORw0KGgo=">'],
    ["tables", '<table><tr><td colspan="2" style="x">c</td></tr></table>', '<table><tbody><tr><td colspan="2">c</td></tr></tbody></table>'],
  ])("%s", (_name, html, expected) => {
    expect(drawn(html)).toBe(expected);
  });
});

describe("math", () => {
  // Runs first: KaTeX is fetched on first use.
  it("shows the source until KaTeX has arrived, then draws the formula in place", async () => {
    const el = document.createElement("span");
    let drawnAgain = 0;
    expect(renderMath("x^2", el, false, () => (drawnAgain += 1))).toBeNull();
    expect(el.textContent).toBe("x^2");
    await loadMath();
    expect(el.querySelector(".katex")).not.toBeNull();
    expect(drawnAgain).toBe(1);
  });

  it("draws a formula and shows the source with the error for a broken one", () => {
    const ok = document.createElement("span");
    expect(renderMath("x^2", ok, false)).toBeNull();
    expect(ok.querySelector(".katex")).not.toBeNull();
    const bad = document.createElement("span");
    expect(renderMath("\\frac{", bad, false)).toMatch(/KaTeX parse error/);
    expect(bad.querySelector("code")?.textContent).toBe("\\frac{");
  });

  it("draws no link for \\href and stops runaway macros", () => {
    const el = document.createElement("span");
    renderMath("\\href{javascript:alert(1)}{x}", el, false);
    expect(el.querySelector("a")).toBeNull();
    const loop = document.createElement("span");
    expect(renderMath("\\def\\a{\\a\\a}\\a", loop, true)).toMatch(/Too many expansions/);
  });
});
