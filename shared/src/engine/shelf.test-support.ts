// A shelf for engine tests: a row source with a past, its log's seq, and the door's run over it
// with its entries landed, as the service does.

import { applyEntry } from "./apply";
import type { Entry, Mutation, RunLimits } from "./model";
import { MemorySource } from "./memorySource.test-support";
import { runMutations, type Actor, type App, type RunAnswer, type RunRequest } from "./run";
import { DOOR_TIME, owner, testApp } from "./testApp.test-support";

export class Shelf {
  readonly source: MemorySource;
  seq = 0;
  readonly log: Entry[] = [];

  constructor(readonly app: App = testApp) {
    this.source = new MemorySource(app.kinds);
  }

  /** Runs a request at the door over the tip; lands its entries when `land` is not false. */
  async door(
    mutations: readonly Mutation[],
    options: { limits?: RunLimits; actor?: Actor; land?: boolean; at?: number; request?: Partial<RunRequest>; facts?: unknown; atPress?: boolean } = {},
  ): Promise<RunAnswer> {
    const request: RunRequest = { device: "dev", mutations, ...options.request };
    if (options.limits !== undefined) request.limits = options.limits;
    const answer = await runMutations(this.app, this.source, request, options.actor ?? owner, this.seq, options.at ?? DOOR_TIME, options.facts, options.atPress ?? false);
    if (options.land !== false) this.land(answer.entries);
    return answer;
  }

  land(entries: readonly Entry[]): void {
    for (const entry of entries) {
      applyEntry(this.source, entry, this.app.kinds);
      this.log.push(entry);
      this.seq = entry.seq;
    }
  }
}
