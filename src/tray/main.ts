// The tray panel's page: a row per shelf from the main page's status ("tray-status", and the
// kept text at start), each with its mirror switch, status line and "Open folder"; turning a
// shelf off first shows what removing its folder does (the plan comes from the main page).
// Every action goes through the panel's own commands.

import "../components/fonts.css";
import "../components/tokens.css";
import "../components/controls.css";
import "../styles/frame.css";
import "./tray.css";

import { invoke, listen } from "../lib/desktop/framework";
import { themeApplier } from "../lib/ui/theme";
import { eraseConfirmation, parsePlan, statusLine } from "../lib/mirror/status";
import { folderName, parsePlanText, parseTrayRows, type TrayRow } from "./rows";

let rows: TrayRow[] = [];
let asking: { shelfId: string; name: string } | null = null;
let confirming: { shelfId: string; lines: readonly string[]; title: string; deleteForGood: readonly string[] } | null = null;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {}, ...children: (Node | string)[]): HTMLElementTagNameMap[K] {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function send(command: string, args?: Record<string, unknown>): void {
  invoke(command, args).catch((error: unknown) => console.warn(`[tray] ${command} failed:`, error));
}

function render(): void {
  const root = document.getElementById("root");
  if (!root) return;
  const focusedId = document.activeElement instanceof HTMLElement ? document.activeElement.id : "";
  const body = el("main", { className: "tray-panel" });
  body.setAttribute("aria-label", "Markdown Mirror");
  body.append(el("h1", { className: "tray-title" }, "Markdown Mirror"));
  if (confirming !== null) {
    const c = confirming;
    const box = el("section", { className: "tray-confirm" });
    box.setAttribute("role", "alertdialog");
    box.setAttribute("aria-labelledby", "tray-confirm-title");
    box.append(el("h2", { id: "tray-confirm-title" }, c.title), ...c.lines.map((line) => el("p", {}, line)));
    const cancel = el("button", { type: "button", className: "button", id: "tray-cancel" }, "Cancel");
    cancel.addEventListener("click", () => {
      confirming = null;
      render();
    });
    const remove = el("button", { type: "button", className: "button button-danger", id: "tray-remove" }, "Remove");
    remove.addEventListener("click", () => {
      send("tray_toggle", { shelfId: c.shelfId, on: false, deleteForGood: [...c.deleteForGood] });
      confirming = null;
      render();
    });
    box.append(el("div", { className: "tray-buttons" }, cancel, remove));
    body.append(box);
  } else if (rows.length === 0) {
    body.append(el("p", { className: "tray-empty" }, "No shelves to mirror yet."));
  } else {
    const list = el("ul", { className: "tray-rows" });
    for (const row of rows) {
      const id = `tray-switch-${row.shelfId}`;
      const input = el("input", { type: "checkbox", id, checked: row.on, disabled: asking?.shelfId === row.shelfId });
      input.setAttribute("role", "switch");
      input.setAttribute("aria-describedby", `${id}-status`);
      input.addEventListener("change", () => {
        if (input.checked) send("tray_toggle", { shelfId: row.shelfId, on: true });
        else {
          input.checked = true;
          asking = { shelfId: row.shelfId, name: row.name };
          send("tray_erase_plan", { shelfId: row.shelfId });
          render();
        }
      });
      const text = el(
        "div",
        { className: "tray-row-text" },
        el("label", { htmlFor: id }, `Markdown Mirror for ${row.name}`),
        el("small", { id: `${id}-status` }, statusLine(row.state)),
      );
      const item = el("li", { className: "tray-row" }, input, text);
      if (row.on) {
        const open = el("button", { type: "button", className: "button", id: `tray-open-${row.shelfId}` }, "Open folder");
        open.addEventListener("click", () => send("tray_open_folder", { folder: folderName(row.folder) }));
        item.append(open);
      }
      list.append(item);
    }
    body.append(list);
  }
  const app = el("button", { type: "button", className: "button", id: "tray-open-app" }, "Open Tessel Grove");
  app.addEventListener("click", () => send("tray_open_app"));
  const quit = el("button", { type: "button", className: "button", id: "tray-quit" }, "Quit");
  quit.addEventListener("click", () => send("tray_quit"));
  body.append(el("footer", { className: "tray-buttons" }, app, quit));
  root.replaceChildren(body);
  const again = focusedId ? document.getElementById(focusedId) : null;
  (again ?? (confirming !== null ? document.getElementById("tray-cancel") : null))?.focus();
  // The panel keeps the height it opens at for now: the shell's placement and fit are tested with
  // a panel no page resizes on its own, and a fit sent from every render lands at any moment.
}

function showRows(text: unknown): void {
  rows = parseTrayRows(text);
  render();
}

async function start(): Promise<void> {
  // The panel wears the look the main page chose, and follows a change of it.
  themeApplier().applyStored();
  window.addEventListener("storage", () => themeApplier().applyStored());
  render();
  await listen<unknown>("tray-status", (event) => showRows(event.payload)).catch(() => undefined);
  await listen<{ shelfId?: unknown; plan?: unknown }>("tray-erase-plan-ready", (event) => {
    const shelfId = event.payload?.shelfId;
    if (asking === null || shelfId !== asking.shelfId) return;
    const plan = parsePlanText(event.payload?.plan);
    const row = rows.find((r) => r.shelfId === shelfId);
    const name = asking.name;
    asking = null;
    if (plan === null || row === undefined) return render();
    const c = eraseConfirmation(name, parsePlan(plan), row.state);
    confirming = { shelfId, title: c.title, lines: c.lines, deleteForGood: c.deleteForGood };
    render();
  }).catch(() => undefined);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && confirming !== null) {
      confirming = null;
      render();
    }
  });
  showRows(await invoke<string>("tray_status_get").catch(() => ""));
}

void start();
