// The asset protocol: a stored file inside the scope, a range of it, and files outside it.
if (page === "main") {
  loaded.then(async () => {
    const { home } = await probe.invoke("probe_home");
    const files = home + "/.tesselgrove/files";
    const fetchText = async (path, init) => {
      try {
        const response = await fetch(probe.convertFileSrc(path), init);
        return { status: response.status, text: await response.text(), type: response.headers.get("Content-Type") };
      } catch (error) {
        return { thrown: String(error) };
      }
    };
    await report("assets", {
      inside: await fetchText(files + "/t/probe/note.txt"),
      range: await fetchText(files + "/t/probe/note.txt", { headers: { Range: "bytes=5-9" } }),
      outside: await fetchText(home + "/secret.txt"),
      climbing: await fetchText(files + "/../../secret.txt"),
      linkOut: await fetchText(files + "/t/probe/link"),
      folder: await fetchText(files + "/t/probe"),
    });
  });
}
