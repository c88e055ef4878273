// Whether a shelf is kept on this device only. The engine's hosts ask it before they talk to the
// service about a shelf; it answers false for every shelf until the app installs its list of
// device shelves (the list lives with the app, which may change it at any time).

let predicate: ((shelfId: string) => boolean) | undefined;

/** Whether the shelf is kept on this device only; false until the app installs its list. */
export function isDeviceShelf(shelfId: string): boolean {
  if (predicate === undefined || typeof shelfId !== "string") return false;
  try {
    return predicate(shelfId) === true;
  } catch {
    return false;
  }
}

/** The app's list of device shelves, as a question it answers live; undefined forgets it. */
export function installDeviceShelves(isDevice: ((shelfId: string) => boolean) | undefined): void {
  predicate = isDevice;
}
