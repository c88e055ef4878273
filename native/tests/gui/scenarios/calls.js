// The main page calls a synchronous, an asynchronous and a byte-body command, and hears an
// event that the native side sends it.
if (page === "main") {
  loaded.then(async () => {
    const sync = await outcome(probe.invoke("probe_echo", { value: { n: 1 } }));
    const async_ = await outcome(probe.invoke("probe_async_echo", { value: "later" }));
    const bytes = await outcome(probe.invoke("probe_bytes", new Uint8Array([1, 2, 3, 250])));
    const maximized = await outcome(probe.invoke("plugin:window|is_maximized"));
    let heard;
    const heardOnce = new Promise((resolve) => (heard = resolve));
    const unlisten = await probe.listen("probe-event", (event) => heard(event.payload));
    await probe.invoke("probe_emit", { to: "main", event: "probe-event", payload: { words: "\"quoted\" </script>" } });
    const event = await heardOnce;
    await unlisten();
    await report("calls", { sync, async: async_, bytes, maximized, event });
  });
}
