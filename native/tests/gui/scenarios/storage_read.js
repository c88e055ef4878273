// Reads back what an earlier run wrote.
if (page === "main") {
  loaded.then(async () => {
    const local = localStorage.getItem("tessellated-grove:probe");
    const stored = await new Promise((resolve) => {
      const opening = indexedDB.open("tg-probe-storage", 1);
      opening.onupgradeneeded = () => opening.result.createObjectStore("shelves");
      opening.onerror = () => resolve(null);
      opening.onsuccess = () => {
        const reading = opening.result.transaction("shelves").objectStore("shelves").get("device-shelf");
        reading.onsuccess = () => resolve(reading.result ?? null);
        reading.onerror = () => resolve(null);
      };
    });
    await report("read", { local, stored });
  });
}
