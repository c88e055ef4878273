// Reports the main page's first interactive frame: React has committed its main region, the
// interface face is loaded, and two frames in a row came less than 50 ms apart (no long task).
if (page === "main") {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  loaded.then(async () => {
    while (!document.querySelector("main[data-screen]")) await frame();
    await document.fonts.load("400 14px 'IBM Plex Sans'");
    await document.fonts.ready;
    let last = await frame();
    for (let i = 0; i < 120; i += 1) {
      const now = await frame();
      if (now - last < 50) break;
      last = now;
    }
    await report("interactive");
  });
}
