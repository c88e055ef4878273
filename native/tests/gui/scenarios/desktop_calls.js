// Addresses handed to the desktop and the frame's colours, as the page asks for them.
if (page === "main") {
  loaded.then(async () => {
    const addresses = [
      "https://example.test/one?a=b",
      "mailto:someone@example.test",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "https://example.test/a b",
      "tel:",
      "https://example.test/\"quoted\"",
    ];
    const opened = {};
    for (const url of addresses) opened[url] = await outcome(probe.invoke("open_external", { url }));
    const colors = {
      good: await outcome(probe.invoke("set_titlebar_colors", { paper: "#E8E6E2", ink: "1b1916", scheme: "dark" })),
      badPaper: await outcome(probe.invoke("set_titlebar_colors", { paper: "#e8e6e", ink: "#1b1916" })),
      badInk: await outcome(probe.invoke("set_titlebar_colors", { paper: "#e8e6e2", ink: "red" })),
      bothBad: await outcome(probe.invoke("set_titlebar_colors", { paper: "x", ink: "y" })),
    };
    await report("desktop", { opened, colors });
  });
}

// Background mode on twice, then, once the window manager's close has hidden the main
// window, off twice.
if (page === "main") {
  loaded.then(async () => {
    const on = [await outcome(probe.invoke("mirror_background", { on: true })),
                await outcome(probe.invoke("mirror_background", { on: true }))];
    await report("background-on", { on });
    while (await probe.invoke("probe_visible", { label: "main" })) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const off = [await outcome(probe.invoke("mirror_background", { on: false })),
                 await outcome(probe.invoke("mirror_background", { on: false }))];
    await report("background-off", { off, visible: await probe.invoke("probe_visible", { label: "main" }) });
  });
}
