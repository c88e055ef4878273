// Shared by the scenarios: a report goes to the test through the probe's own command.
const probe = window.__TG_INTERNALS__;
const page = location.pathname === "/tray.html" ? "tray" : "main";
const report = (step, data = {}) => probe.invoke("probe_report", { text: JSON.stringify({ step, page, ...data }) });
const outcome = async (promise) => {
  try {
    const ok = await promise;
    return { ok: ok instanceof ArrayBuffer ? Array.from(new Uint8Array(ok)) : ok };
  } catch (error) {
    return { err: typeof error === "string" ? error : String(error) };
  }
};
const loaded = new Promise((resolve) => window.addEventListener("DOMContentLoaded", resolve));
