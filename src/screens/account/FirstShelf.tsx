// The first shelf of an account that owns none: made at once under the person's name.

import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";

import type { AccountApplication } from "../../app/account";
import { firstShelfName } from "../../lib/account/messages";
import { shelfHomePath } from "../../lib/nav/paths";
import { shelvesFullMessage } from "./shelfWords";
import { AccessPage } from "./AccessPage";
import { useAccount, useObserved } from "./useAccount";

type Made = { status: "done"; shelfId: string } | { status: "refused"; reason: string; limit?: number };

// One make at a time per page: a component mounted twice (development's strict mode, a quick
// return to the route) joins the make under way instead of asking for a second shelf.
let making: Promise<Made> | undefined;

function makeFirstShelf(app: AccountApplication, name: string): Promise<Made> {
  making ??= (app.createShelf({ name }) as Promise<Made>).finally(() => (making = undefined));
  return making;
}

export function FirstShelf({ next }: { next: string }) {
  const app = useAccount();
  const profile = useObserved(app.observeAccountProfile());
  const navigate = useNavigate();
  const [failure, setFailure] = useState<string | undefined>();
  const [round, setRound] = useState(0);

  const make = useCallback(async () => {
    setFailure(undefined);
    const made = await makeFirstShelf(app, firstShelfName(profile?.displayName));
    if (made.status === "done") navigate(next !== "/" ? next : shelfHomePath(made.shelfId), { replace: true });
    else setFailure(made.reason === "shelves_full" ? shelvesFullMessage(made.limit ?? 0) : "Could not make your shelf. Try again.");
  }, [app, navigate, next, profile?.displayName]);

  useEffect(() => {
    void make();
  }, [make, round]);

  return (
    <AccessPage title={failure === undefined ? "Making your shelf…" : "Your first shelf"}>
      {failure === undefined ? (
        <p className="access-note" role="status">
          Making your shelf…
        </p>
      ) : (
        <>
          <p className="access-message access-problem" role="alert">
            {failure}
          </p>
          <div className="access-actions">
            <button type="button" className="access-primary" onClick={() => setRound((n) => n + 1)}>
              Try again
            </button>
          </div>
        </>
      )}
    </AccessPage>
  );
}
