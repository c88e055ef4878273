// The look before the first paint: "/theme-boot.js" runs this as a classic script ahead of the
// main module (the page's policy refuses inline scripts). It imports nothing, so the built file
// stays a few hundred bytes, and it swallows every error: the worst case is Paper.

export function bootTheme(win: Window): void {
  try {
    const text = win.localStorage.getItem("tessellated-grove:ui-settings");
    if (!text) return;
    let theme = (JSON.parse(text) as { displayTheme?: unknown } | null)?.displayTheme;
    if (theme === "system") theme = win.matchMedia("(prefers-color-scheme: dark)").matches ? "night" : "simulated";
    const root = win.document.documentElement;
    let desk: string | undefined;
    if (theme === "night") {
      root.classList.add("theme-night");
      root.style.colorScheme = "dark";
      desk = "#181715";
    } else if (theme === "real") {
      root.classList.add("theme-real-eink");
      desk = "#ffffff";
    }
    if (!desk) return;
    root.style.backgroundColor = desk;
    for (const meta of Array.from(win.document.querySelectorAll('meta[name="theme-color"]'))) {
      meta.setAttribute("content", desk);
    }
  } catch {
    // Paper stays.
  }
}
