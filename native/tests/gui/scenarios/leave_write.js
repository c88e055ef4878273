// A leave listener that writes to IndexedDB before the window may close.
if (page === "main") {
  window.addEventListener("tg-before-leave", (event) => {
    event.detail.waitUntil(
      new Promise((resolve, reject) => {
        const opening = indexedDB.open("tg-probe-storage", 1);
        opening.onupgradeneeded = () => opening.result.createObjectStore("shelves");
        opening.onerror = () => reject(opening.error);
        opening.onsuccess = () => {
          const database = opening.result;
          const writing = database.transaction("shelves", "readwrite", { durability: "strict" });
          writing.objectStore("shelves").put({ words: "saved on the way out" }, "device-shelf");
          writing.oncomplete = () => {
            database.close();
            resolve();
          };
          writing.onerror = () => reject(writing.error);
        };
      }).then(() => report("saved")),
    );
  });
  loaded.then(() => report("ready"));
}
