// Counts the key presses the page receives, and reports them beside the count the shell sends
// with its close request.
if (page === "main") {
  let seen = 0;
  window.addEventListener("keydown", (event) => {
    if (!event.isTrusted) return;
    seen++;
    report("key", { seen });
  }, true);
  probe.listen("tg://close-requested", (event) => report("close", { keys: event.payload.keys, seen }));
  loaded.then(() => {
    const field = document.createElement("textarea");
    field.setAttribute("aria-label", "Keys");
    document.body.append(field);
    field.focus();
    report("ready");
  });
}
