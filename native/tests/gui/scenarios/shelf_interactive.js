// Reports the first interactive frame of the device home's shelf: its workspace lists the note
// "Start here", the interface face is loaded, and two frames in a row came less than 50 ms apart
// (no long task), by the same rule as interactive.js.
if (page === "main") {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const listed = () => [...document.querySelectorAll(".tree-label")].some((label) => label.textContent === "Start here");
  loaded.then(async () => {
    while (!listed()) await frame();
    await document.fonts.load("400 14px 'IBM Plex Sans'");
    await document.fonts.ready;
    let last = await frame();
    for (let i = 0; i < 120; i += 1) {
      const now = await frame();
      if (now - last < 50) break;
      last = now;
    }
    await report("shelf", { path: location.pathname });
  });
}
