// Writes the page's storage: IndexedDB (a database of its own, apart from the page's) and local storage.
if (page === "main") {
  loaded.then(async () => {
    localStorage.setItem("tessellated-grove:probe", "kept in local storage");
    await new Promise((resolve, reject) => {
      const opening = indexedDB.open("tg-probe-storage", 1);
      opening.onupgradeneeded = () => opening.result.createObjectStore("shelves");
      opening.onerror = () => reject(opening.error);
      opening.onsuccess = () => {
        const database = opening.result;
        const writing = database.transaction("shelves", "readwrite");
        writing.objectStore("shelves").put({ words: "kept in IndexedDB" }, "device-shelf");
        writing.oncomplete = () => {
          database.close();
          resolve();
        };
        writing.onerror = () => reject(writing.error);
      };
    });
    await report("written");
  });
}
