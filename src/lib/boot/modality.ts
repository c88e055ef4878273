// Input modality: the root's `can-hover` class says whether hover effects make sense now. A
// fine pointer that hovers sets it; a touch or pen press clears it, and mouse moves the browser
// synthesises from that touch (within 800 ms) do not set it back.

export const TOUCH_QUIET_MS = 800;

type Listener = (canHover: boolean) => void;

export interface ModalityHost {
  root: HTMLElement;
  target: EventTarget;
  matches(query: string): boolean;
  now(): number;
}

export class InputModality {
  private readonly listeners = new Set<Listener>();
  private quietUntil = 0;
  private stop: (() => void) | undefined;

  constructor(private readonly host: ModalityHost) {}

  get canHover(): boolean {
    return this.host.root.classList.contains("can-hover");
  }

  start(): void {
    if (this.stop) return;
    this.set(this.host.matches("(hover: hover) and (pointer: fine)") && !this.host.matches("(any-pointer: coarse)"));
    const down = (event: Event) => {
      const type = (event as PointerEvent).pointerType;
      if (type !== "touch" && type !== "pen") return;
      this.quietUntil = this.host.now() + TOUCH_QUIET_MS;
      this.set(false);
    };
    const move = (event: Event) => {
      const mouse = event as MouseEvent & { sourceCapabilities?: { firesTouchEvents?: boolean } };
      if (mouse.movementX === 0 && mouse.movementY === 0) return;
      if (mouse.sourceCapabilities?.firesTouchEvents) return;
      if (this.host.now() < this.quietUntil) return;
      this.set(true);
    };
    this.host.target.addEventListener("pointerdown", down, { capture: true, passive: true });
    this.host.target.addEventListener("mousemove", move, { capture: true, passive: true });
    this.stop = () => {
      this.host.target.removeEventListener("pointerdown", down, { capture: true });
      this.host.target.removeEventListener("mousemove", move, { capture: true });
    };
  }

  dispose(): void {
    this.stop?.();
    this.stop = undefined;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(canHover: boolean): void {
    if (this.canHover === canHover) return;
    this.host.root.classList.toggle("can-hover", canHover);
    for (const listener of Array.from(this.listeners)) listener(canHover);
  }
}
