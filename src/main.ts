// The application page as this build has it: the desktop frame (a title bar that moves,
// minimises, maximises and closes the window) around a note on what the build holds.

import "./styles/frame.css";

import { currentWindow, isDesktopShell } from "./lib/desktop/framework";

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<HTMLElementTagNameMap[K]> & { dataset?: Record<string, string> } = {},
  children: (Node | string)[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  const { dataset, ...rest } = props;
  Object.assign(node, rest);
  for (const [key, value] of Object.entries(dataset ?? {})) node.dataset[key] = value;
  node.append(...children);
  return node;
}

function windowButton(label: string, text: string, action: () => Promise<unknown>, name: string): HTMLButtonElement {
  return element("button", {
    type: "button",
    title: label,
    ariaLabel: label,
    className: name,
    onclick: () => {
      action().catch(() => console.error(`[titlebar] ${name} failed`));
    },
  }, [text]);
}

function titleBar(): HTMLElement {
  const maximize = windowButton("Maximize", "\u25a1", currentWindow.toggleMaximize, "maximize");
  const showMaximized = async () => {
    try {
      const maximized = await currentWindow.isMaximized();
      const label = maximized ? "Restore window" : "Maximize";
      maximize.title = label;
      maximize.ariaLabel = label;
    } catch {
      console.error("[titlebar] window state unavailable");
    }
  };
  void showMaximized();
  currentWindow.onResized(() => void showMaximized()).catch(() => console.error("[titlebar] window state unavailable"));
  return element("header", { className: "titlebar" }, [
    element("div", { className: "titlebar-drag", dataset: { tgDragRegion: "" } }, ["Tessel Grove"]),
    element("div", { className: "titlebar-buttons" }, [
      windowButton("Minimize", "\u2013", currentWindow.minimize, "minimize"),
      maximize,
      windowButton("Close window", "\u2715", currentWindow.close, "close"),
    ]),
  ]);
}

function start(): void {
  const root = document.getElementById("root");
  if (!root) {
    document.body.textContent = "Missing #root";
    return;
  }
  if (isDesktopShell()) root.append(titleBar());
  root.append(
    element("main", { className: "frame-body" }, [
      element("div", { className: "frame-note" }, [
        element("h1", {}, ["Tessel Grove"]),
        element("p", {}, ["This build holds the desktop shell. The notes interface is not part of it yet."]),
      ]),
    ]),
  );
}

start();
