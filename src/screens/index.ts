// The screens built so far, registered into the route table by id.

import { registerScreen } from "../frame/screens";
import { HomeScreen } from "./home/HomeScreen";
import { ShelfFrame } from "./shelf/ShelfFrame";

registerScreen("home", HomeScreen);
registerScreen("shelf", ShelfFrame);
