// Document-start recorder for the second-start profile: when the page reaches each step on its
// way to My Shelf, every IndexedDB open (name, version asked, when asked and answered), and
// local storage reads. Kept on window.__tgStart for the measure to read.
(() => {
  if (window.top !== window) return;
  const t0 = performance.now();
  const rec = { opens: [], marks: {}, lsReads: 0, lsWrites: 0, deletes: [] };
  window.__tgStart = rec;
  const mark = (name) => {
    if (rec.marks[name] === undefined) rec.marks[name] = Math.round(performance.now() - t0);
  };
  document.addEventListener("DOMContentLoaded", () => mark("domContentLoaded"));
  window.addEventListener("load", () => mark("load"));
  const open = IDBFactory.prototype.open;
  IDBFactory.prototype.open = function (name, version) {
    const entry = { name, version, asked: Math.round(performance.now() - t0) };
    rec.opens.push(entry);
    const req = version === undefined ? open.call(this, name) : open.call(this, name, version);
    req.addEventListener("success", () => (entry.open = Math.round(performance.now() - t0)));
    req.addEventListener("upgradeneeded", () => (entry.upgrade = true));
    req.addEventListener("error", () => (entry.error = true));
    return req;
  };
  const del = IDBFactory.prototype.deleteDatabase;
  IDBFactory.prototype.deleteDatabase = function (name) {
    rec.deletes.push({ name, asked: Math.round(performance.now() - t0) });
    return del.call(this, name);
  };
  const getItem = Storage.prototype.getItem;
  Storage.prototype.getItem = function (k) {
    rec.lsReads += 1;
    return getItem.call(this, k);
  };
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function (k, v) {
    rec.lsWrites += 1;
    return setItem.call(this, k, v);
  };
  const watch = () => {
    if (document.querySelector("main")) mark("main");
    if (document.querySelector(".shelf-menu-button")) mark("shelfMenu");
    if (document.querySelector(".workspace")) mark("workspace");
    if ([...document.querySelectorAll(".tree-label")].some((l) => l.textContent === "Start here")) {
      mark("startHere");
      document.fonts.ready.then(() => mark("fontsReady"));
      return;
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(() => {
    mark("firstFrame");
    watch();
  });
})();
