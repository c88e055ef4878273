// What counts as the service refusing the session, and who is told.

const SESSION_DOORS = ["/api/login", "/api/signup", "/api/password-reset", "/api/logout"];

function isSessionDoor(path: string): boolean {
  return SESSION_DOORS.some((door) => path === door || path.startsWith(door + "/") || path.startsWith(door + "?"));
}

export function isSessionDenial(path: string, status: number, payload: unknown): boolean {
  if (isSessionDoor(path) || (status !== 401 && status !== 403)) return false;
  const error = typeof payload === "object" && payload !== null ? (payload as { error?: unknown }).error : undefined;
  return error === undefined || error === null || error === "";
}

type Listener = (path: string, status: number) => void;
const listeners = new Set<Listener>();

export function subscribeSessionRefusal(listener: Listener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function reportSessionRefusal(path: string, status: number, payload: unknown): void {
  if (!isSessionDenial(path, status, payload)) return;
  for (const l of [...listeners]) {
    try {
      l(path, status);
    } catch {
      // A listener's failure is its own.
    }
  }
}
