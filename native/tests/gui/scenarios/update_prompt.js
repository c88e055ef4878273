// The page's update prompt: once the title bar offers the downloaded update, its words, tooltip
// and the root's mark are reported, and the button is pressed (the program then ends and the
// new release starts).
if (page === "main") {
  loaded.then(async () => {
    let button = null;
    for (let i = 0; i < 2400 && !button; i++) {
      button = document.querySelector(".titlebar-update-button");
      if (!button) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!button) return report("no-button");
    await report("offered", {
      text: button.textContent,
      tooltip: button.title,
      marked: document.documentElement.hasAttribute("data-update-ready"),
    });
    button.click();
  });
}
