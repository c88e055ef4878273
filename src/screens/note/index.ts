// The note page registers itself on the desk for notes. It carries the editor, most of the
// page's script, so it is fetched when a note is first shown (or ahead, once the first screen
// has settled) rather than holding up the first screen.

import { registerDeskPageLoader } from "../workspace/deskPages";

// The page's styles stay in the first style sheet: a chunk fetched later has no sheet linked.
import "../../editor/editor.css";
import "./note.css";

registerDeskPageLoader("note", () => import("./NotePage").then((module) => module.NotePage));
