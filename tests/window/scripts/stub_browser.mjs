// A stand-in for the system browser in the real-window tests: the program opens the provider's
// start address with it. It asks the service double for the sign-in link (the start answers a
// redirect to it, or, when the test asked for a code of another challenge, the double's control
// makes one), then starts the program a second time with the link, as a browser hands a
// "tesselgrove:" link to its handler. Its settings are in stub-browser.json beside the HOME.
import { spawn } from "node:child_process";
import { appendFileSync, readFileSync } from "node:fs";
import { join } from "node:path";

const home = process.env.HOME ?? "";
const settings = JSON.parse(readFileSync(join(home, "stub-browser.json"), "utf8"));
const url = process.argv[2] ?? "";
appendFileSync(join(home, "stub-browser.log"), url + "\n");
let link;
if (settings.mode === "other-challenge") {
  const answer = await fetch(`${settings.control}/providerCode`, {
    method: "POST",
    headers: { authorization: `Bearer ${settings.token}`, "content-type": "application/json" },
    body: JSON.stringify({ challenge: "a-challenge-of-another-sign-in" }),
  });
  link = `tesselgrove://signed-in#code=${(await answer.json()).code}`;
} else {
  const answer = await fetch(url, { redirect: "manual" });
  link = answer.headers.get("location");
}
spawn(settings.program, [link], { stdio: "ignore", detached: true }).unref();
