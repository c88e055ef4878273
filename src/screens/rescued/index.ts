// The Rescued place registers as the "/rescued" screen and as a page of a shelf's desk.

import { registerScreen } from "../../frame/screens";
import { registerDeskPage } from "../workspace/deskPages";
import { RescuedDesk, RescuedRoute } from "./routes";

registerScreen("rescued", RescuedRoute);
registerDeskPage("rescued", RescuedDesk);
