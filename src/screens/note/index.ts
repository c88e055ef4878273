// The note page registers itself on the desk for notes.

import { registerDeskPage } from "../workspace/deskPages";
import { NotePage } from "./NotePage";

registerDeskPage("note", NotePage);
