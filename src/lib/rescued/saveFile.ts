// Saving a text as a file the person names. In the desktop shell: the shell's save dialog
// ("Save as", at the folder the last save went to), then the shell writes the text to exactly
// the path the dialog answered. In a plain browser: a download of the text.
//
// Page thread only.

import { invoke, isDesktopShell } from "../desktop/framework";

/** The folder the last desktop save went to, kept on this device. */
export const SAVE_DIR_KEY = "tessellated-grove:desktop-save-dir";

export interface SaveFilePorts {
  desktop: boolean;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  storage: Pick<Storage, "getItem" | "setItem"> | undefined;
  download: (fileName: string, text: string) => void;
}

function parentOf(path: string): string | null {
  const slash = path.lastIndexOf("/");
  return slash <= 0 ? (slash === 0 ? "/" : null) : path.slice(0, slash);
}

/// Asks where to save and writes the text there; "canceled" when the person chose nowhere.
export async function saveTextAsFile(ports: SaveFilePorts, fileName: string, text: string): Promise<"saved" | "canceled"> {
  if (!ports.desktop) {
    ports.download(fileName, text);
    return "saved";
  }
  const dir = ports.storage?.getItem(SAVE_DIR_KEY) ?? null;
  const options: Record<string, unknown> = { title: "Save as", defaultPath: dir === null ? fileName : dir + "/" + fileName, filters: [{ name: "Markdown", extensions: ["md"] }], canCreateDirectories: true };
  const path = await ports.invoke<string | null>("plugin:dialog|save", { options });
  if (typeof path !== "string" || path === "") return "canceled";
  await ports.invoke<null>("plugin:fs|write_file", { path, text });
  const parent = parentOf(path);
  try {
    if (parent !== null) ports.storage?.setItem(SAVE_DIR_KEY, parent);
  } catch {
    // A full store only forgets where the next dialog opens.
  }
  return "saved";
}

function download(fileName: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/markdown" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/// The page's own way of saving.
export function pageSaveFile(fileName: string, text: string): Promise<"saved" | "canceled"> {
  let storage: Storage | undefined;
  try {
    storage = globalThis.localStorage;
  } catch {
    storage = undefined;
  }
  return saveTextAsFile({ desktop: isDesktopShell(), invoke: (c, a) => invoke(c, a), storage, download }, fileName, text);
}
