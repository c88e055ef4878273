// The main page hears every "sign-in-answer" and reports it; it claims the URL scheme twice
// first, then says it listens.
if (page === "main") {
  loaded.then(async () => {
    await probe.listen("sign-in-answer", (event) => report("sign-in", { link: event.payload }));
    const claims = [await outcome(probe.invoke("sign_in_ready")), await outcome(probe.invoke("sign_in_ready"))];
    await report("listening", { claims });
  });
}
