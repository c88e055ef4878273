// The page's own title bar closes the window, through the same close path.
if (page === "main") {
  loaded.then(async () => {
    await report("ready");
    await probe.invoke("plugin:window|close");
  });
}
