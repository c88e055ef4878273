// Where the live service is: its origins made from the host table.

import { hosts } from "../../shared/src/hosts";

export const LIVE_API_ORIGIN = `https://${hosts.api.toLowerCase()}`;
export const LIVE_APP_ORIGIN = `https://${hosts.app.toLowerCase()}`;
export const LIVE_WS_ORIGIN = `wss://${hosts.ws.toLowerCase()}`;
export const LIVE_FILES_ORIGIN = `https://${hosts.files.toLowerCase()}`;
