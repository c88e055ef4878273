// Each page says it is up, and whether its window shows it.
loaded.then(() => report("ready", { visibility: document.visibilityState }));
