// The page's side of the desktop framework: commands, events and the calling window's own
// operations. In a browser (no desktop shell) every call is refused with a plain text.

export interface FrameworkEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

interface Internals {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: FrameworkEvent<unknown>) => void): Promise<Unlisten>;
  route(path: string, init?: RequestInit): Promise<Response>;
  convertFileSrc(path: string): string;
  origin: string;
}

function internals(): Internals | undefined {
  return (globalThis as { __TG_INTERNALS__?: Internals }).__TG_INTERNALS__;
}

const notDesktop = "not running in the desktop shell";

export function isDesktopShell(): boolean {
  return internals() !== undefined;
}

// Calls a command: JSON arguments, or raw bytes for the commands that take them. Resolves with
// the answer (raw bytes arrive as an ArrayBuffer); rejects with the error text.
export function invoke<T>(
  command: string,
  args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView,
): Promise<T> {
  const bridge = internals();
  if (!bridge) return Promise.reject(notDesktop);
  return bridge.invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (event: FrameworkEvent<T>) => void): Promise<Unlisten> {
  const bridge = internals();
  if (!bridge) return Promise.reject(notDesktop);
  return bridge.listen(event, handler as (event: FrameworkEvent<unknown>) => void);
}

// A request to one of the app's reserved routes ("/__tg/...").
export function route(path: string, init?: RequestInit): Promise<Response> {
  const bridge = internals();
  if (!bridge) return Promise.reject(notDesktop);
  return bridge.route(path, init);
}

// The asset-protocol address of a stored file, for pictures and media.
export function convertFileSrc(path: string): string {
  const bridge = internals();
  if (!bridge) throw new Error(notDesktop);
  return bridge.convertFileSrc(path);
}

export interface PhysicalSize {
  width: number;
  height: number;
}

// The window this page runs in.
export const currentWindow = {
  minimize: () => invoke<null>("plugin:window|minimize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  close: () => invoke<null>("plugin:window|close"),
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
  hide: () => invoke<null>("plugin:window|hide"),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  onResized: (handler: (size: PhysicalSize) => void) =>
    listen<PhysicalSize>("tg://resize", (event) => handler(event.payload)),
};
