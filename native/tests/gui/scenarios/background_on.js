// Background mode on, then ready.
if (page === "main") {
  loaded.then(async () => {
    await probe.invoke("probe_background", { on: true });
    await report("ready");
  });
}
