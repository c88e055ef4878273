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
