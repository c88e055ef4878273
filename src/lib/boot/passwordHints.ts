// Password-manager hints: ordinary text fields (a note title, a search box) tell the common
// password managers to stay away; sign-in fields keep their help.

export const IGNORE_ATTRIBUTES = ["data-lpignore", "data-1p-ignore", "data-bwignore"] as const;

const KEPT_AUTOCOMPLETE = ["username", "email", "current-password", "new-password", "one-time-code"];
const TEXT_TYPES = ["", "text", "search", "url", "tel"];

export function wantsIgnoreHints(field: Element): boolean {
  if (field instanceof HTMLTextAreaElement) {
    // fall through to the autocomplete rule
  } else if (field instanceof HTMLInputElement) {
    const type = (field.getAttribute("type") ?? "").toLowerCase();
    if (!TEXT_TYPES.includes(type)) return false;
  } else {
    return false;
  }
  const autocomplete = (field.getAttribute("autocomplete") ?? "").toLowerCase().split(/\s+/);
  return !autocomplete.some((token) => KEPT_AUTOCOMPLETE.includes(token));
}

export function applyHints(field: Element): void {
  const ignore = wantsIgnoreHints(field);
  for (const name of IGNORE_ATTRIBUTES) {
    if (ignore) field.setAttribute(name, "true");
    else field.removeAttribute(name);
  }
}

function applyWithin(node: Node): void {
  if (!(node instanceof Element)) return;
  if (node.matches("input, textarea")) applyHints(node);
  for (const field of Array.from(node.querySelectorAll("input, textarea"))) applyHints(field);
}

export function watchPasswordHints(root: Element): () => void {
  applyWithin(root);
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") applyWithin(record.target);
      else for (const node of Array.from(record.addedNodes)) applyWithin(node);
    }
  });
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["type", "autocomplete"] });
  return () => observer.disconnect();
}
