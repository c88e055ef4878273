// `DeviceEngine`: the engine's frame with its operations. Every operation below is one serial
// step (see engine.ts); the functions behind them live beside this file, one file per idea.
//
// Single-threaded: one engine per disk per tab or process.

import type { EngineDisk, Pend } from "../disk/contract";
import type { Step } from "../live";
import { rowKey, type JsonMap, type Row } from "../model";
import type { App } from "../run";
import { TEXT_MUTATION } from "../text";
import { EngineFrame } from "./engine";
import { age, dismiss, endSitting, mutate, release, setLocal, withdraw, writeApp } from "./gestures";
import { mutateGroup } from "./group";
import { capture, saveText } from "./saves";
import type { Transport } from "./transport";
import type { AppWrite, BootOptions, Capture, GroupAnswer, GroupMember, GroupOptions, MutateOptions, Outcome, SaveOptions, Tried, TryChange } from "./types";
import { putOwn } from "../own";
import type { Out } from "../disk/contract";
import type { Entry } from "../model";
import type { CompactEntry } from "../frameEntry";
import { answerFault, send } from "./answers";
import { inboxTop, receive, takeFrame } from "./drain";
import { awaitingRebase, bootstrap, fetchTexts, fetchWhole, hasTexts, listedWhole, needTexts, owedRows, pull, push, refetch, wantTexts } from "./pull";
import { build, isOut, refuseLocally, type BuildOptions, type SendResult } from "./requests";
import type { AnswerFault } from "./syncState";

export class DeviceEngine extends EngineFrame {
  /** Builds the engine over an open disk: meta written when the disk has none, the view worked out whole. */
  static async boot(disk: EngineDisk, app: App, transport: Transport, options: BootOptions = {}): Promise<DeviceEngine> {
    const engine = new DeviceEngine(disk, app, transport, options);
    await engine.start();
    return engine;
  }

  /** A gesture. */
  mutate(name: string, args: JsonMap, stamps?: JsonMap, options?: MutateOptions): Promise<Outcome> {
    return mutate(this, name, args, stamps, options);
  }

  /** An editor's save; undefined when the device does not hold the field. */
  saveText(kind: string, id: string, field: string, words: string, options?: SaveOptions): Promise<Outcome | undefined> {
    return saveText(this, kind, id, field, words, options);
  }

  /** An atomic group of gestures and saves. */
  mutateGroup(members: readonly GroupMember[], options?: GroupOptions): Promise<GroupAnswer> {
    return mutateGroup(this, members, options);
  }

  /** What an editor's draft is made from now. */
  capture(kind: string, id: string, field: string): Promise<Capture | undefined> {
    return capture(this, kind, id, field);
  }

  /** The row is ready: answers how many changes wait no more. */
  release(kind: string, id: string, argsPatch?: JsonMap): Promise<number> {
    return release(this, kind, id, argsPatch);
  }

  withdraw(ks: readonly number[], options?: { edit?: readonly { k: number; args: JsonMap }[]; app?: readonly AppWrite[] }): Promise<boolean> {
    return withdraw(this, ks, options);
  }

  dismiss(k: number): Promise<boolean> {
    return dismiss(this, k);
  }

  setLocal(k: number, local: JsonMap): Promise<boolean> {
    return setLocal(this, k, local);
  }

  age(k: number, ms: number): Promise<boolean> {
    return age(this, k, ms);
  }

  endSitting(sitting: unknown): Promise<boolean> {
    return endSitting(this, sitting);
  }

  writeApp(writes: readonly AppWrite[]): Promise<void> {
    return writeApp(this, writes);
  }

  /** Changes tried in turn over a copy of the view, each over the ones before it; nothing written. */
  tryChanges(changes: readonly TryChange[]): Promise<Tried[]> {
    return this.run(async () => {
      await this.catchUp();
      const view = this.live.copy();
      const out: Tried[] = [];
      const first = Math.max(this.meta.nextK, Math.floor(view.last()) + 1);
      for (let i = 0; i < changes.length; i++) {
        const c = changes[i] as TryChange;
        const k = first + i;
        const mutation: Step["mutation"] = { id: this.device + ".trial" + i, name: c.text === undefined ? c.name : TEXT_MUTATION, args: c.args ?? {} };
        for (const key of Object.keys(c.stamps ?? {})) (mutation as unknown as Record<string, unknown>)[key] = (c.stamps as JsonMap)[key];
        const step: Step = { mutation, at: this.now(), k };
        if (c.text !== undefined) {
          const { kind, id, field } = c.text;
          mutation.args = { ...mutation.args, kind, id, field };
          step.words = c.text.words ?? (await view.textAsync(kind, id, field)) ?? "";
        }
        const named = this.app.baseRow?.(mutation);
        const before = named === undefined ? undefined : view.row(named.kind, named.id);
        const withBefore = <T extends object>(t: T): T & { before?: Row } => (before === undefined ? t : { ...t, before });
        const here = view.view(k, true);
        let ran;
        try {
          ran = await here.apply(step, this.device, this.actor, true, true);
        } catch {
          out.push(withBefore({ refused: "threw" }));
          continue;
        }
        if ("refused" in ran) {
          out.push(withBefore({ refused: ran.refused }));
          continue;
        }
        // Taken into the copy so the next change runs over it.
        view.insert(here.unit([step], [ran], true));
        const after: { row: Row | null; texts: Record<string, string> }[] = [];
        for (const t of ran.touched) {
          const texts: Record<string, string> = {};
          for (const field of Object.keys(t.text ?? {})) {
            const words = await view.textAsync(t.kind, t.id, field);
            if (words !== undefined) putOwn(texts, field, words);
          }
          after.push({ row: view.row(t.kind, t.id) ?? null, texts });
        }
        const tried: Tried = { touched: ran.touched, after };
        if (ran.weight !== undefined) tried.weight = ran.weight;
        out.push(withBefore(tried));
      }
      return out;
    });
  }

  /** The pending change of k, or the kept refusal of k. */
  change(k: number): Pend | undefined {
    return this.queued.get(k) ?? this.refusedMap.get(k);
  }

  // ---- sync: requests, answers, the drain, listing, pull and push (requests.ts, answers.ts, drain.ts, pull.ts)

  /** The request out, else a new one from the queue; undefined when nothing may be sent. */
  build(opts?: BuildOptions): Promise<Out | undefined> {
    return build(this, opts);
  }

  /** Sends the request and takes the answer. */
  send(out: Out): Promise<SendResult> {
    return send(this, out);
  }

  isOut(out: Out): boolean {
    return isOut(this, out);
  }

  refuseLocally(k: number, reason: string): Promise<boolean> {
    return refuseLocally(this, k, reason);
  }

  /** A request that keeps being answered with no fate for a change, until one is answered whole. */
  answerFault(): AnswerFault | undefined {
    return answerFault(this);
  }

  /** Log entries received: into the inbox, drained, landed; answers those applied. */
  receive(entries: readonly Entry[]): Promise<Entry[]> {
    return receive(this, entries);
  }

  /** A socket frame's entries made whole and received; throws when one could not be (after the others landed). */
  async receiveFrame(compact: readonly CompactEntry[]): Promise<void> {
    const complete = await takeFrame(this, compact);
    await refetch(this);
    if (!complete) throw new Error("engine: a frame's entry names a text or a value this device does not hold at its base");
  }

  awaitingRebase(): boolean {
    return awaitingRebase(this);
  }

  inboxTop(): number {
    return inboxTop(this);
  }

  bootstrap(again = false): Promise<void> {
    return bootstrap(this, again);
  }

  listedWhole(kind: string): boolean {
    return listedWhole(this, kind);
  }

  fetchWhole(kind: string, ids: readonly string[]): Promise<{ took: string[]; absent: string[] }> {
    return fetchWhole(this, kind, ids);
  }

  refetch(): Promise<void> {
    return refetch(this);
  }

  hasTexts(kind: string, id: string): boolean {
    return hasTexts(this, kind, id);
  }

  owedRows(): Row[] {
    return owedRows(this);
  }

  textsOwed(): number {
    return owedRows(this).length;
  }

  wantTexts(rows: readonly { kind: string; id: string }[]): void {
    wantTexts(this, rows);
  }

  needTexts(rows: readonly { kind: string; id: string }[]): Promise<void> {
    return needTexts(this, rows);
  }

  fetchTexts(stop?: () => boolean): Promise<void> {
    return fetchTexts(this, stop);
  }

  /** The log from the cursor to the shelf's seq (listing first on a new device). */
  pull(): Promise<void> {
    return pull(this);
  }

  /** Every unsent change sent, request by request. */
  push(): Promise<SendResult> {
    return push(this);
  }

  /** The row key of a kind and id (for hosts that tell rows by key). */
  static rowKey(kind: string, id: string): string {
    return rowKey(kind, id);
  }
}
