// A small menu the editor's own chrome opens (the table grid's handles, the selection toolbar's
// groups): buttons with the menu item role, moved through by arrows, Home and End, chosen by
// Enter, Space or a click, closed by Escape, Tab or a click elsewhere.
//
// Callable from the page's thread.

export interface PopupMenuItem {
  label: string;
  run: () => void;
}

export interface PopupMenu {
  element: HTMLElement;
  /** Closes the menu without giving the focus back. */
  close: () => void;
}

/**
 * Opens a menu in `container` (a positioned element) below `opener`, or above it where the window
 * has no room below, and gives its first item the focus. `onClose` hears whether Escape or Tab
 * closed it, when the opener should take the focus back.
 */
export function openPopupMenu(container: HTMLElement, opener: HTMLElement, label: string, items: readonly PopupMenuItem[], onClose: (byKey: boolean) => void): PopupMenu {
  const menu = document.createElement("div");
  menu.className = "cm-popup-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", label);
  let open = true;
  const close = (byKey: boolean): void => {
    if (!open) return;
    open = false;
    menu.remove();
    onClose(byKey);
  };
  const buttons = items.map((entry) => {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "cm-popup-menu-item";
    item.setAttribute("role", "menuitem");
    item.tabIndex = -1;
    item.textContent = entry.label;
    // The editor keeps its selection while a pointer chooses.
    item.addEventListener("mousedown", (event) => event.preventDefault());
    item.addEventListener("click", () => {
      close(false);
      entry.run();
    });
    return item;
  });
  menu.append(...buttons);
  menu.addEventListener("keydown", (event) => {
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (step !== 0) buttons[(index + step + buttons.length) % buttons.length]?.focus();
    else if (event.key === "Home") buttons[0]?.focus();
    else if (event.key === "End") buttons[buttons.length - 1]?.focus();
    else if (event.key === "Escape" || event.key === "Tab") close(true);
    else if (event.key === "Enter" || event.key === " ") {
      // The button's own click runs it.
      event.stopPropagation();
      return;
    } else return;
    event.preventDefault();
    event.stopPropagation();
  });
  menu.addEventListener("focusout", (event) => {
    if (!menu.contains(event.relatedTarget as Node | null)) close(false);
  });
  const place = opener.getBoundingClientRect();
  const origin = container.getBoundingClientRect();
  menu.style.top = `${place.bottom - origin.top}px`;
  menu.style.left = `${place.left - origin.left}px`;
  container.appendChild(menu);
  if (place.bottom + menu.offsetHeight > window.innerHeight && place.top - menu.offsetHeight >= 0) {
    menu.style.top = `${place.top - origin.top - menu.offsetHeight}px`;
  }
  buttons[0]?.focus();
  return { element: menu, close: () => close(false) };
}
