// The account screens, registered by route id.

import "./account.css";

import { registerScreen } from "../../frame/screens";
import { AppSignedInScreen } from "./AppSignedInScreen";
import { ForgotPasswordScreen } from "./ForgotPasswordScreen";
import { HomeScreen } from "./HomeScreen";
import { LoginScreen } from "./LoginScreen";
import { LogoutScreen } from "./LogoutScreen";
import { SignupNameScreen } from "./SignupNameScreen";
import { SignupScreen } from "./SignupScreen";
import { WelcomeScreen } from "./WelcomeScreen";

registerScreen("login", LoginScreen);
registerScreen("welcome", WelcomeScreen);
registerScreen("home", HomeScreen);
registerScreen("logout", LogoutScreen);
registerScreen("appSignedIn", AppSignedInScreen);
registerScreen("signup", SignupScreen);
registerScreen("signupName", SignupNameScreen);
registerScreen("forgotPassword", ForgotPasswordScreen);

export { SessionEndedDialog } from "./SessionEndedDialog";
