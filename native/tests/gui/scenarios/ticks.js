// The main page reports a tick every 200 ms: each one is a command the interface thread
// answers, so ticks stop whenever that thread is held.
if (page === "main") {
  loaded.then(() => {
    let tick = 0;
    setInterval(() => report("tick", { tick: ++tick }), 200);
    report("ready");
  });
}
