// The file name of each database name in a replica folder, and back. One to one: names that
// differ only in case get different files, and a file name that is not exactly a name's own
// spelling reads as nothing.
//
// Pure; callable from any thread.

const KEPT = /^[a-z0-9._-]$/;

/** a-z, 0-9, ".", "_" and "-" kept; A-Z as "^" + the lower-case letter; any other unit as "%" + four hex digits; then ".db". */
export function replicaFileName(name: string): string {
  let out = "";
  for (let i = 0; i < name.length; i++) {
    const ch = name[i] as string;
    if (KEPT.test(ch)) out += ch;
    else if (ch >= "A" && ch <= "Z") out += "^" + ch.toLowerCase();
    else out += "%" + name.charCodeAt(i).toString(16).padStart(4, "0");
  }
  return out + ".db";
}

/** The database name a file name stands for, or nothing. */
export function replicaNameOf(file: string): string | undefined {
  if (!file.endsWith(".db")) return undefined;
  const body = file.slice(0, -3);
  let name = "";
  for (let i = 0; i < body.length; i++) {
    const ch = body[i] as string;
    if (ch === "^") {
      const next = body[i + 1] ?? "";
      if (!/^[a-z]$/.test(next)) return undefined;
      name += next.toUpperCase();
      i += 1;
    } else if (ch === "%") {
      const hex = body.slice(i + 1, i + 5);
      if (!/^[0-9a-f]{4}$/.test(hex)) return undefined;
      name += String.fromCharCode(parseInt(hex, 16));
      i += 4;
    } else if (KEPT.test(ch)) name += ch;
    else return undefined;
  }
  return replicaFileName(name) === file ? name : undefined;
}
