// The main page opens the tray panel; once the panel has been hidden, it opens it once more.
if (page === "main") {
  loaded.then(async () => {
    await probe.invoke("probe_show_tray");
    await report("tray-shown");
    while (await probe.invoke("probe_visible", { label: "tray" })) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await probe.invoke("probe_show_tray");
    await report("tray-shown-again");
  });
}
