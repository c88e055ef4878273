// Runs in the tray panel's window of the test build: when the test asks (local storage
// "tg-test:tray:turn-off" holds a shelf id), it turns that shelf's switch off in the panel's
// page, keeps the confirmation it is shown ("tg-test:tray:confirm") and presses "Remove". Where
// axe-core was loaded before it, the rows and the confirmation are checked too
// ("tg-test:tray:axe": the serious and critical findings' ids).
if (location.pathname === "/tray.html") {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (find) => {
    for (let i = 0; i < 1200; i += 1) {
      const found = find();
      if (found) return found;
      await sleep(50);
    }
    return null;
  };
  const findings = [];
  const check = async () => {
    if (!window.axe) return;
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    for (const v of result.violations) if (v.impact === "serious" || v.impact === "critical") findings.push(v.id);
    localStorage.setItem("tg-test:tray:axe", JSON.stringify(findings));
  };
  window.addEventListener("DOMContentLoaded", async () => {
    const shelfId = await until(() => localStorage.getItem("tg-test:tray:turn-off"));
    if (!shelfId) return;
    const toggle = await until(() => {
      const box = document.getElementById(`tray-switch-${shelfId}`);
      return box && box.checked ? box : null;
    });
    if (!toggle) return localStorage.setItem("tg-test:tray:confirm", "no switch");
    await check();
    // The panel draws its rows again whenever a shelf's status changes, as it may have while
    // axe-core ran: a switch found before that is no longer in the page, and a click on it
    // changes nothing. The switch is found again right before the click.
    const current = document.getElementById(`tray-switch-${shelfId}`);
    if (!current || !current.checked) return localStorage.setItem("tg-test:tray:confirm", "no switch");
    current.click();
    const confirm = await until(() => document.querySelector(".tray-confirm"));
    if (!confirm) return localStorage.setItem("tg-test:tray:confirm", "no confirmation");
    await check();
    localStorage.setItem("tg-test:tray:confirm", confirm.innerText);
    document.getElementById("tray-remove").click();
  });
}
