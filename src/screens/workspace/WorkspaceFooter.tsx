// The shelf pane's footer: the sync status line and the sync notices.

import type { ShelfApplication } from "../../app/shelf";

export function WorkspaceFooter(_props: { shelfId: string; app: ShelfApplication }) {
  return <footer className="shelf-pane-footer" />;
}
