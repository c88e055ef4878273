// Calls that must be refused: from frames, from the tray panel, with malformed arguments,
// and a navigation away from the app's origin.
if (page === "tray") {
  loaded.then(async () => {
    const mainCommand = await outcome(probe.invoke("tray_status", { status: "[]" }));
    const ownCommand = await outcome(probe.invoke("tray_fit", { height: 200 }));
    await report("tray", { mainCommand, ownCommand });
  });
}
if (page === "main") {
  loaded.then(async () => {
    const frames = new Map();
    const allHeard = new Promise((resolve) => {
      window.addEventListener("message", (event) => {
        if (!event.data || !event.data.frame) return;
        frames.set(event.data.frame, event.data.outcome);
        if (frames.size === 2) resolve();
      });
    });
    for (const [name, sandbox] of [["same-origin", null], ["sandboxed", "allow-scripts"]]) {
      const frame = document.createElement("iframe");
      if (sandbox) frame.sandbox = sandbox;
      frame.src = "/probe/frame.html?" + name;
      document.body.append(frame);
    }
    await allHeard;

    const calls = {};
    const table = [
      ["main calls a tray command", "tray_fit", { height: 1 }],
      ["a name that differs only in case", "Tray_fit", { height: 1 }],
      ["a framework command no window is granted", "plugin:window|set_size", {}],
      ["a granted command this platform has no body for", "engine_open", {}],
      ["an install before any check", "update_install", {}],
      ["a missing key", "probe_args", { flag: true, count: 1 }],
      ["a value of the wrong type", "probe_args", { name: "n", flag: "yes", count: 1 }],
      ["a negative unsigned", "probe_args", { name: "n", flag: true, count: -1 }],
      ["a byte body for JSON arguments", "probe_args", new Uint8Array([1, 2])],
      ["arguments in order", "probe_args", { name: "n", flag: false, count: 3 }],
    ];
    for (const [name, command, args] of table) calls[name] = await outcome(probe.invoke(command, args));

    // Neither a navigation away nor a new window leaves the app's page, even when the other
    // address answers (the test listens there).
    const opened = window.open(probeElsewhere + "window", "_blank");
    location.href = probeElsewhere + "elsewhere";
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await report("refusals", {
      frames: Object.fromEntries(frames),
      calls,
      opened: opened === null,
      stillHere: location.href,
    });
  });
}
