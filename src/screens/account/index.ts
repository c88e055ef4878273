// The account screens, registered by route id.

import "./account.css";

import { registerScreen } from "../../frame/screens";
import { AppSignedInScreen } from "./AppSignedInScreen";
import { HomeScreen } from "./HomeScreen";
import { LoginScreen } from "./LoginScreen";
import { LogoutScreen } from "./LogoutScreen";
import { WelcomeScreen } from "./WelcomeScreen";

registerScreen("login", LoginScreen);
registerScreen("welcome", WelcomeScreen);
registerScreen("home", HomeScreen);
registerScreen("logout", LogoutScreen);
registerScreen("appSignedIn", AppSignedInScreen);

export { SessionEndedDialog } from "./SessionEndedDialog";
