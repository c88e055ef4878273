// Records the root's colour and classes at the page's first animation frame.
requestAnimationFrame(() => {
  const root = document.documentElement;
  window.__tgFirstFrame = { background: getComputedStyle(root).backgroundColor, className: root.className };
});
