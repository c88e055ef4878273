// Reports once the main page has painted its first frame after loading.
if (page === "main") {
  loaded.then(() =>
    requestAnimationFrame(() => requestAnimationFrame(() => report("painted"))));
}
