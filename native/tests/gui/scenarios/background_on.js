// Background mode on, then ready; once the main window has been hidden, it is brought back.
if (page === "main") {
  loaded.then(async () => {
    await probe.invoke("probe_background", { on: true });
    await report("ready");
    while (await probe.invoke("probe_visible", { label: "main" })) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await report("hidden");
    await probe.invoke("probe_show_main");
    await report("brought-back");
  });
}
