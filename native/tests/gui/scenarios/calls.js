// The main page calls a synchronous, an asynchronous and a byte-body command, and hears an
// event that the native side sends it.
if (page === "main") {
  loaded.then(async () => {
    const sync = await outcome(probe.invoke("probe_echo", { value: { n: 1 } }));
    const async_ = await outcome(probe.invoke("probe_async_echo", { value: "later" }));
    const bytes = await outcome(probe.invoke("probe_bytes", new Uint8Array([1, 2, 3, 250])));
    const counted = await outcome(probe.invoke("probe_bytes_count", new Uint8Array(5)));
    const large = new Uint8Array(3 << 20).map((_, i) => (i * 7) & 255);
    const back = new Uint8Array(await probe.invoke("probe_bytes", large));
    const largeIntact = back.length === large.length && back.every((b, i) => b === large[large.length - 1 - i]);
    const maximized = await outcome(probe.invoke("plugin:window|is_maximized"));
    let heard;
    const heardOnce = new Promise((resolve) => (heard = resolve));
    const unlisten = await probe.listen("probe-event", (event) => heard(event.payload));
    await probe.invoke("probe_emit", { to: "main", event: "probe-event", payload: { words: "\"quoted\" </script>" } });
    const event = await heardOnce;
    await unlisten();
    await report("calls", { sync, async: async_, bytes, counted, largeIntact, maximized, event });
  });
}
