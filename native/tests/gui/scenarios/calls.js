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

    // Records keep their members' order on every way to the page: the text as it arrives on
    // the scheme carrier, and the value the bridge hands over for answers and events.
    const rawText = async (command) => {
      const response = await probe.route("/__tg/invoke/" + command, { method: "POST", body: new Uint8Array(0) });
      return response.text();
    };
    let recordHeard;
    const recordOnce = new Promise((resolve) => (recordHeard = resolve));
    const unlistenRecord = await probe.listen("probe-record", (e) => recordHeard(JSON.stringify(e.payload)));
    const recordAnswer = JSON.stringify(await probe.invoke("probe_emit_record"));
    const recordEvent = await recordOnce;
    await unlistenRecord();
    const ordered = {
      infoRaw: await rawText("transport_info"),
      infoAnswer: JSON.stringify(await probe.invoke("transport_info")),
      storedRaw: await rawText("files_stored"),
      storedAnswer: JSON.stringify(await probe.invoke("files_stored")),
      recordRaw: await rawText("probe_async_record"),
      recordAnswer,
      recordEvent,
    };
    // Forty asynchronous calls that each wait for all the others: none may wait its turn.
    const gathered = await Promise.all(Array.from({ length: 40 }, () => outcome(probe.invoke("probe_gather", { count: 40 }))));
    const together = gathered.every((g) => g.ok === true);
    await report("calls", { sync, async: async_, bytes, counted, largeIntact, maximized, event, ordered, together });
  });
}
