// The Rescued place: the list of entries kept on this device, and one entry's words with its
// earlier sets, to copy, save as a file, move into a folder of the open shelf, or delete. It
// shows at "/rescued" and inside a shelf's workspace, where moving is offered.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate } from "react-router-dom";

import type { ShelfApplication } from "../../app/shelf";
import type { ListingAnswer } from "../../lib/rescued/listing";
import type { EarlierWords, RescuedSummary } from "../../lib/rescued/types";
import { rescuedPath } from "../../lib/nav/paths";
import { Dialog } from "../../components/Dialog";
import { useAccount, useObserved } from "../account/useAccount";
import { deleteQuestion, earlierWords, moveRefusalWords, placeOf, reasonWords, RESCUED_WORDS, timeOf } from "./words";

import "./rescued.css";

type Observer<T> = { getSnapshot: () => T; subscribe: (listener: () => void) => () => void };

export interface RescuedPlaceProps {
  /** The shelf whose workspace shows the place, when it shows in one. */
  readonly shelfId?: string;
  /** The shelf's facade, when a shelf is open: moving needs it. */
  readonly app?: ShelfApplication;
  readonly entryId?: string;
}

export function RescuedPlace({ shelfId, app, entryId }: RescuedPlaceProps) {
  const account = useAccount();
  const observer = useMemo(() => account.observeRescued({ shelfId }) as Observer<ListingAnswer>, [account, shelfId]);
  const listing = useObserved(observer);
  if (entryId !== undefined) return <RescuedEntryPage key={entryId} id={entryId} listing={listing} shelfId={shelfId} app={app} />;
  return (
    <article className="desk-page rescued-page" aria-labelledby="rescued-title">
      <h1 id="rescued-title">{RESCUED_WORDS.title}</h1>
      <p className="rescued-description">{RESCUED_WORDS.description}</p>
      {listing.status === "loading" ? (
        <p role="status">{RESCUED_WORDS.loading}</p>
      ) : listing.entries.length === 0 ? (
        <p role="status">{RESCUED_WORDS.empty}</p>
      ) : (
        <ul className="rescued-list" aria-label="Rescued entries">
          {listing.entries.map((e) => (
            <li key={e.id}>
              <EntryLink entry={e} shelfId={shelfId} />
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}

function EntryLink({ entry, shelfId }: { entry: RescuedSummary; shelfId: string | undefined }) {
  const earlier = earlierWords(entry.earlier);
  return (
    <Link className="rescued-item" to={rescuedPath(entry.id, shelfId)}>
      <span className="rescued-item-title">{entry.title.trim() === "" ? "Untitled" : entry.title}</span>
      <span className="rescued-item-place">{placeOf(entry)}</span>
      <span className="rescued-item-reason">{reasonWords(entry.reason)}</span>
      <span className="rescued-item-meta">
        <time dateTime={new Date(entry.at).toISOString()}>{timeOf(entry.at)}</time>
        {earlier === "" ? null : <span> · {earlier}</span>}
      </span>
    </Link>
  );
}

type Read = { status: "loading" } | { status: "missing" } | { status: "available"; entry: RescuedSummary; markdown?: string; earlier: readonly EarlierWords[] };

function RescuedEntryPage({ id, listing, shelfId, app }: { id: string; listing: ListingAnswer; shelfId: string | undefined; app: ShelfApplication | undefined }) {
  const account = useAccount();
  const navigate = useNavigate();
  const [read, setRead] = useState<Read>({ status: "loading" });
  const [chosen, setChosen] = useState<number>(-1);
  const [notice, setNotice] = useState("");
  const [asking, setAsking] = useState<"delete" | "move" | null>(null);

  // The entry is read again whenever the listing changes (words added from elsewhere).
  useEffect(() => {
    let live = true;
    void (account.readRescued({ id }) as Promise<Read>).then((answer) => {
      if (live) setRead(answer);
    });
    return () => {
      live = false;
    };
  }, [account, id, listing]);

  const back = rescuedPath(null, shelfId);
  if (read.status === "loading") {
    return (
      <article className="desk-page rescued-page" aria-labelledby="rescued-title">
        <h1 id="rescued-title">{RESCUED_WORDS.title}</h1>
        <p role="status">{RESCUED_WORDS.loading}</p>
      </article>
    );
  }
  if (read.status === "missing") {
    return (
      <article className="desk-page rescued-page" aria-labelledby="rescued-title">
        <h1 id="rescued-title">{RESCUED_WORDS.title}</h1>
        <p role="status">{RESCUED_WORDS.gone}</p>
        <Link to={back}>Back to Rescued</Link>
      </article>
    );
  }
  const { entry } = read;
  const set = chosen < 0 ? undefined : read.earlier[chosen];
  const words = chosen < 0 ? (read.markdown ?? "") : (set?.markdown ?? "");
  const title = entry.title.trim() === "" ? "Untitled" : entry.title;
  const earlierArg = chosen < 0 ? undefined : chosen;

  const copy = async () => {
    const out = (await account.copyText({ text: words })) as { status: string };
    setNotice(out.status === "copied" ? RESCUED_WORDS.copied : RESCUED_WORDS.copyFailed);
  };
  const save = async () => {
    const out = (await account.saveRescued({ id, earlier: earlierArg })) as { status: string; reason?: string };
    if (out.status === "saved") setNotice(RESCUED_WORDS.saved);
    else if (out.status === "canceled") setNotice("");
    else setNotice(out.reason === "missing" ? RESCUED_WORDS.gone : RESCUED_WORDS.saveFailed);
  };
  const remove = async () => {
    setAsking(null);
    const out = (await account.deleteRescued({ id, shown: { at: entry.at, earlier: entry.earlier } })) as { status: string };
    if (out.status === "deleted") navigate(back);
    else if (out.status === "changed") setNotice(RESCUED_WORDS.changed);
    else if (out.status === "missing") setRead({ status: "missing" });
    else setNotice("Could not delete this. It is still in Rescued.");
  };

  return (
    <article className="desk-page rescued-page rescued-entry" aria-labelledby="rescued-title">
      <p className="rescued-kind">
        <Link to={back}>{RESCUED_WORDS.title}</Link>
      </p>
      <h1 id="rescued-title">{title}</h1>
      <p className="rescued-item-place">{placeOf(entry)}</p>
      <p className="rescued-item-reason">{reasonWords(entry.reason)}</p>
      {read.earlier.length > 0 ? (
        <fieldset className="rescued-sets">
          <legend>Words</legend>
          <label>
            <input type="radio" name="rescued-set" checked={chosen < 0} onChange={() => setChosen(-1)} /> Latest, {timeOf(entry.at)}
          </label>
          {read.earlier.map((w, i) => (
            <label key={i}>
              <input type="radio" name="rescued-set" checked={chosen === i} onChange={() => setChosen(i)} /> Earlier{read.earlier.length > 1 ? " " + (i + 1) : ""}, {timeOf(w.at)}
            </label>
          ))}
        </fieldset>
      ) : null}
      <div className="rescued-actions">
        <button type="button" className="button" onClick={() => void copy()}>
          Copy
        </button>
        <button type="button" className="button" onClick={() => void save()}>
          Save as file…
        </button>
        <button type="button" className="button" onClick={() => (app === undefined ? setNotice(RESCUED_WORDS.noShelf) : setAsking("move"))}>
          Move into folder…
        </button>
        <button type="button" className="button" onClick={() => setAsking("delete")}>
          Delete…
        </button>
      </div>
      <p className="rescued-notice" role="status" aria-live="polite">
        {notice}
      </p>
      <pre className="rescued-words" aria-label="Rescued words">
        {words}
      </pre>
      {asking === "delete" ? (
        <Dialog title={deleteQuestion(entry.title)} onClose={() => setAsking(null)}>
          <p>{RESCUED_WORDS.deleteBody}</p>
          <div className="dialog-buttons">
            <button type="button" className="button" onClick={() => setAsking(null)}>
              Cancel
            </button>
            <button type="button" className="button button-danger" onClick={() => void remove()}>
              {RESCUED_WORDS.deleteConfirm}
            </button>
          </div>
        </Dialog>
      ) : null}
      {asking === "move" && app !== undefined && shelfId !== undefined ? (
        <MoveDialog
          app={app}
          onClose={() => setAsking(null)}
          onMove={async (folderId) => {
            const out = (await account.moveRescued({ id, shelfId, folderId })) as { status: string; reason?: string };
            if (out.status === "moved") {
              setAsking(null);
              navigate(back, { state: { rescuedNotice: RESCUED_WORDS.moved } });
              return undefined;
            }
            if (out.reason === "partly") setAsking(null);
            return moveRefusalWords(out.reason ?? "");
          }}
          onRefused={setNotice}
        />
      ) : null}
    </article>
  );
}

interface Destination {
  id: string | null;
  path: string;
  canAdd: boolean;
}

/** Asks for a folder of the open shelf and moves the words there; a refusal's words show in it. */
export function MoveDialog({ app, onClose, onMove, onRefused }: { app: Pick<ShelfApplication, "query">; onClose: () => void; onMove: (folderId: string | null) => Promise<string | undefined>; onRefused: (words: string) => void }) {
  const folders = useMemo(() => {
    const answer = app.query("folders.destinations");
    return answer.status === "available" ? (answer["folders"] as Destination[]) : [];
  }, [app]);
  const [choice, setChoice] = useState<string>(folders[0] === undefined ? "" : keyOf(folders[0]));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const moving = useRef(false);
  const select = useRef<HTMLSelectElement>(null);
  const run = useCallback(async () => {
    const folder = folders.find((f) => keyOf(f) === choice);
    if (folder === undefined || moving.current) return;
    moving.current = true;
    setBusy(true);
    const words = await onMove(folder.id);
    moving.current = false;
    setBusy(false);
    if (words !== undefined) {
      setError(words);
      onRefused(words);
      // "Choose another": the folder list takes the keys again (and Escape, heard inside the dialog).
      select.current?.focus();
    }
  }, [choice, folders, onMove, onRefused]);
  return (
    <Dialog title="Move into folder" onClose={onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void run();
        }}
      >
        <label htmlFor="rescued-folder">Folder</label>
        <select ref={select} id="rescued-folder" value={choice} onChange={(event) => setChoice(event.target.value)}>
          {folders.map((f) => (
            <option key={keyOf(f)} value={keyOf(f)}>
              {f.id === null ? "Top of the shelf" : f.path}
            </option>
          ))}
        </select>
        {error === "" ? null : (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-buttons">
          <button type="button" className="button" onClick={onClose}>
            Cancel
          </button>
          {/* Not disabled while moving: a focused button that turns disabled drops the focus out of the dialog. */}
          <button type="submit" className="button button-primary" disabled={choice === ""} aria-disabled={busy}>
            Move
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function keyOf(f: Destination): string {
  return f.id === null ? "root" : "f:" + f.id;
}
