// Entry of "/theme-boot.js".
import { bootTheme } from "./lib/ui/themeBoot";

bootTheme(window);
