// Whether the page runs inside the phone apps' native bridge. This program has no phone build,
// so the probe always answers false; it stays as the one place that question is asked.

export function isNativeApp(): boolean {
  return false;
}
