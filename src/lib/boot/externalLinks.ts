// Outside addresses: in the desktop shell every link the page opens outside goes to the system's
// handler through the shell (which opens only http, https, mailto and tel); elsewhere in a new
// browsing context with no opener. Failures are ignored: the person can try the link again.

import { invoke, isDesktopShell } from "../desktop/framework";

export type ExternalOpener = (url: string) => void;

let opener: ExternalOpener = (url) => {
  window.open(url, "_blank", "noopener,noreferrer");
};

export function openExternal(url: string): void {
  opener(url);
}

export function useDesktopLinks(): void {
  if (!isDesktopShell()) return;
  opener = (url) => {
    invoke("open_external", { url }).catch((error: unknown) => console.error("[links] the address did not open", error));
  };
}

/// Sends clicks on links that leave the page's origin to `openExternal` instead of navigating.
export function catchOutsideLinks(doc: Document): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button > 1) return;
    const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!(anchor instanceof HTMLAnchorElement)) return;
    let url: URL;
    try {
      url = new URL(anchor.href, doc.baseURI);
    } catch {
      return;
    }
    // Compared by scheme and host: the app's own custom scheme has an opaque ("null") origin.
    if (url.protocol === doc.location.protocol && url.host === doc.location.host) return;
    event.preventDefault();
    openExternal(url.href);
  };
  doc.addEventListener("click", onClick);
  doc.addEventListener("auxclick", onClick);
  return () => {
    doc.removeEventListener("click", onClick);
    doc.removeEventListener("auxclick", onClick);
  };
}
