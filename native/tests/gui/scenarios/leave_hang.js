// A leave listener that never ends: the close must go ahead without it.
if (page === "main") {
  window.addEventListener("tg-before-leave", (event) => {
    event.detail.waitUntil(new Promise(() => {}));
    report("asked");
  });
  loaded.then(() => report("ready"));
}
