// Whether the page runs inside the phone apps' native bridge. Never here: the desktop program
// has no such bridge, and asking fails closed.

export function isNativeApp(): boolean {
  try {
    const bridge = (globalThis as { Capacitor?: { isNativePlatform?: () => boolean } }).Capacitor;
    return bridge?.isNativePlatform?.() === true;
  } catch {
    return false;
  }
}
