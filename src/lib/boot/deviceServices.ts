// The device services: what the page starts once per load, in a fixed order, beside the
// screens. Later parts of the page add their steps to the list by name and place; each step
// runs once, and a failing step is logged without holding back the steps after it.

export interface DeviceStep {
  /// A short name, unique in the list; the log and `before` use it.
  readonly name: string;
  readonly run: () => void | Promise<void>;
}

export class DeviceServices {
  private readonly steps: DeviceStep[] = [];
  private started: Promise<void> | undefined;

  /// Adds a step at the end, or before the named one. Adding a name twice is a programming
  /// error, as is adding after the services started.
  add(step: DeviceStep, options: { before?: string } = {}): void {
    if (this.started) throw new Error(`Device step added after start: ${step.name}`);
    if (this.steps.some((existing) => existing.name === step.name)) throw new Error(`Device step named twice: ${step.name}`);
    const at = options.before === undefined ? -1 : this.steps.findIndex((existing) => existing.name === options.before);
    if (options.before !== undefined && at < 0) throw new Error(`No device step named ${options.before}`);
    if (at < 0) this.steps.push(step);
    else this.steps.splice(at, 0, step);
  }

  names(): string[] {
    return this.steps.map((step) => step.name);
  }

  /// Runs every step in order, once per page: a second call answers the first run. A step's
  /// own waiting does not hold back the next step (they start without waiting for one another).
  start(): Promise<void> {
    this.started ??= Promise.all(
      this.steps.map((step) => {
        try {
          return Promise.resolve(step.run()).catch((error: unknown) => console.error(`[boot] ${step.name} failed`, error));
        } catch (error) {
          console.error(`[boot] ${step.name} failed`, error);
          return Promise.resolve();
        }
      }),
    ).then(() => undefined);
    return this.started;
  }
}
