// Each page hears the tray's events and runs the commands the test puts down for it as step
// files, one after another, reporting every answer and every event it hears.
loaded.then(async () => {
  for (const name of ["tray-status", "tray-toggle", "tray-erase-plan", "tray-erase-plan-ready"]) {
    await probe.listen(name, ({ payload }) => report("event " + name, { payload }));
  }
  await report("ready");
  for (let index = 0; ; index++) {
    const step = await probe.invoke("probe_step", { page, index });
    const answer = await outcome(probe.invoke(step.command, step.args ?? {}));
    await report(step.name ?? step.command, { answer });
  }
});
