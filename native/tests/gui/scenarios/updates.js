// Update checks against the test's service, one answer per check, then the install.
if (page === "main") {
  loaded.then(async () => {
    const installFirst = await outcome(probe.invoke("update_install"));
    const checks = [];
    for (let i = 0; i < 8; i++) checks.push(await outcome(probe.invoke("update_check")));
    const again = await outcome(probe.invoke("update_check"));
    await report("checked", { installFirst, checks, again });
    // The test looks at the install folder, then brings the window forward with a second start.
    while (!(await probe.invoke("probe_visible", { label: "main" }))) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    // On success the program ends here; an answer means the install failed.
    const installed = await outcome(probe.invoke("update_install"));
    await report("install-answered", { installed });
  });
}
