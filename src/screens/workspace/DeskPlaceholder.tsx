// The desk for a kind of page not built yet: the record's name and its information sheet, so
// opening any row shows what it is. The shelf's home is all notes, with their search.

import { AllNotes } from "./AllNotes";
import type { DeskPageProps } from "./deskPages";
import { useQuery } from "./useWorkspace";

const KIND_WORDS: Readonly<Record<string, string>> = {
  note: "Note",
  file: "File",
  action: "Action",
  folder: "Folder",
  view: "View",
  library: "Library",
};

export function DeskPlaceholder({ app, place, search, shelfId }: DeskPageProps) {
  const proto = place.kind === "note" && new URLSearchParams(search).get("proto") === "true";
  const subject = place.id !== undefined && (place.kind === "note" || place.kind === "file" || place.kind === "view" || place.kind === "folder" || place.kind === "library") ? { kind: place.kind, id: place.id } : undefined;
  const info = useQuery(app, "records.information", subject === undefined ? { subject: { kind: "none", id: "-" } } : { subject });
  if (place.kind === "home") return <AllNotes app={app} place={place} search={search} shelfId={shelfId} />;
  if (subject === undefined) {
    return (
      <article className="desk-page desk-placeholder" aria-labelledby="desk-title">
        <h1 id="desk-title">{KIND_WORDS[place.kind] ?? "Page"}</h1>
      </article>
    );
  }
  if (proto && info.status !== "available") {
    // A new note is made by its page when writing starts; until then it has no record.
    return (
      <article className="desk-page desk-placeholder" aria-labelledby="desk-title">
        <p className="desk-kind">Note</p>
        <h1 id="desk-title">New note</h1>
      </article>
    );
  }
  if (info.status !== "available") {
    return (
      <article className="desk-page desk-placeholder" aria-labelledby="desk-title">
        <h1 id="desk-title">{KIND_WORDS[place.kind] ?? "Page"}</h1>
        <p role="status">{info.reason === "missing" ? "This is no longer on the shelf." : info.status === "error" ? "This could not be read." : "Loading…"}</p>
      </article>
    );
  }
  const groups = info["groups"] as { label: string; value?: string; when?: number | null; person?: string | null }[][];
  return (
    <article className="desk-page desk-placeholder" aria-labelledby="desk-title">
      <p className="desk-kind">{KIND_WORDS[place.kind]}</p>
      <h1 id="desk-title">{info["title"] as string}</h1>
      {groups.map((group, g) => (
        <dl key={g} className="desk-info">
          {group.map((row) => (
            <div key={row.label} className="desk-info-row">
              <dt>{row.label}</dt>
              <dd>{row.value ?? (row.when !== undefined ? (row.when === null ? "—" : new Date(row.when).toLocaleString()) : row.person === undefined ? "—" : row.person === null ? "Not recorded" : "Unknown person")}</dd>
            </div>
          ))}
        </dl>
      ))}
    </article>
  );
}
