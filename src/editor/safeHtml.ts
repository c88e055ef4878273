// The HTML that live preview draws from a note. Notes come from other people, so what a note's
// HTML may draw passes one allow-list: the markup is parsed into an inert document (nothing in
// it runs or loads) and fresh nodes are built from the elements and attributes allowed; note
// text never reaches innerHTML.
//
// Callable from the page's thread (it needs a DOM).

const ELEMENTS: ReadonlySet<string> = new Set([
  "a", "abbr", "b", "blockquote", "br", "code", "del", "details", "div", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "img",
  "ins", "kbd", "li", "mark", "ol", "p", "pre", "s", "small", "span", "strong", "sub", "summary", "sup", "table", "thead", "tbody",
  "tfoot", "tr", "th", "td", "caption", "colgroup", "col", "u", "ul",
]);
const ATTRIBUTES: ReadonlySet<string> = new Set(["title", "dir", "lang", "alt", "colspan", "rowspan", "align", "start", "open"]);
// Whatever holds these is dropped with its contents: their text is never prose.
const DROPPED_WITH_CONTENT: ReadonlySet<string> = new Set(["script", "style", "template", "iframe", "object", "embed", "svg", "math", "noscript", "textarea", "select", "title"]);

const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);
const RASTER_DATA = /^data:image\/(?:png|gif|jpeg|jpg|webp|avif|bmp);base64,[A-Za-z0-9+/=\s]*$/i;

/** An address as the browser would read it (entities already decoded by the parser), or null when not allowed. */
function allowedUrl(raw: string, forImage: boolean): string | null {
  // Browsers ignore controls and blanks inside a scheme ("java\tscript:"); so does this check.
  let squeezed = "";
  for (const ch of raw) if (ch > " " && ch !== "\u007f") squeezed += ch;
  if (forImage && RASTER_DATA.test(raw.trim())) return raw.trim();
  let url: URL;
  try {
    url = new URL(squeezed);
  } catch {
    return null;
  }
  if (forImage) return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  return LINK_SCHEMES.has(url.protocol) ? url.href : null;
}

function copyInto(source: Node, target: Node, doc: Document): void {
  for (let child = source.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === 3) {
      target.appendChild(doc.createTextNode(child.textContent ?? ""));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const element = child as Element;
    const name = element.localName.toLowerCase();
    if (DROPPED_WITH_CONTENT.has(name)) continue;
    if (!ELEMENTS.has(name)) {
      // An element we do not draw still shows its text.
      copyInto(element, target, doc);
      continue;
    }
    const out = doc.createElement(name);
    for (const attr of Array.from(element.attributes)) {
      const key = attr.name.toLowerCase();
      if (ATTRIBUTES.has(key)) out.setAttribute(key, attr.value);
      else if (key === "href" && name === "a") {
        const url = allowedUrl(attr.value, false);
        if (url !== null) out.setAttribute("href", url);
      } else if (key === "src" && name === "img") {
        const url = allowedUrl(attr.value, true);
        if (url !== null) out.setAttribute("src", url);
      }
    }
    copyInto(element, out, doc);
    target.appendChild(out);
  }
}

/** A fragment of fresh, allowed nodes for `html`, made in `doc`. */
export function safeHtml(html: string, doc: Document = document): DocumentFragment {
  const inert = new DOMParser().parseFromString(html, "text/html");
  const fragment = doc.createDocumentFragment();
  copyInto(inert.body, fragment, doc);
  return fragment;
}
