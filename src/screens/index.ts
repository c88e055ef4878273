// The shelf frame, registered into the route table by id (the account screens register theirs,
// home among them, in screens/account).

import { registerScreen } from "../frame/screens";
import { ShelfFrame } from "./shelf/ShelfFrame";

registerScreen("shelf", ShelfFrame);

import { DeleteAccountRoute, MarkdownMirrorRoute } from "./settings/SettingsHost";

registerScreen("deleteAccount", DeleteAccountRoute);
registerScreen("markdownMirror", MarkdownMirrorRoute);

// The note page registers on the workspace's desk.
import "./note";

// The Rescued place: its own route and a page of the desk.
import "./rescued";
