// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";

import { DeviceServices } from "./deviceServices";
import { dropAllowedAt, policeFileDrops } from "./drops";
import { deskLayout } from "./layout";
import { InputModality } from "./modality";
import { IGNORE_ATTRIBUTES, watchPasswordHints } from "./passwordHints";
import { addLeaveListener, prepareToLeave, registerSavingShelf, resetLeaving } from "./leave";
import { answerCloseRequest, inputSettled, INPUT_QUIET_MS, INPUT_WAIT_MOST_MS } from "./closeRequests";

afterEach(() => {
  document.body.innerHTML = "";
  resetLeaving();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("desk layout", () => {
  it.each([
    [1099, 1, "stack", true],
    [1100, 1, "split", false],
    [1100, 1.1, "stack", true],
    [1210, 1.1, "split", false],
    [699, 1, "stack", false],
    [700, 1, "stack", true],
  ])("%i pixels at zoom %f is %s", (width, zoom, desk, wide) => {
    expect(deskLayout(width, zoom)).toEqual({ desk, wide });
  });
});

describe("file drops", () => {
  function drag(type: string, target: Element, types: string[]): DragEvent {
    const event = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
    const transfer = { types, dropEffect: "copy" };
    // eslint-disable-next-line no-restricted-properties -- an event's dataTransfer is read-only: the test stands one in
    Object.defineProperty(event, "dataTransfer", { value: transfer });
    target.dispatchEvent(event);
    return event;
  }

  it("refuses files outside the shelf tree and drop areas, and lets the rest through", () => {
    document.body.innerHTML = `<header id="bar"></header><nav data-shelf-root><span id="row"></span></nav><div data-file-drop><p id="area"></p></div><section id="settings"></section>`;
    const stop = policeFileDrops(window);
    const at = (id: string) => document.getElementById(id)!;
    expect(drag("drop", at("bar"), ["Files"]).defaultPrevented).toBe(true);
    expect(drag("dragover", at("settings"), ["Files"]).dataTransfer!.dropEffect).toBe("none");
    expect(drag("drop", at("row"), ["Files"]).defaultPrevented).toBe(false);
    expect(drag("drop", at("area"), ["Files"]).defaultPrevented).toBe(false);
    expect(drag("drop", at("bar"), ["text/plain"]).defaultPrevented).toBe(false);
    stop();
    expect(dropAllowedAt(null)).toBe(false);
  });
});

describe("password-manager hints", () => {
  it("marks plain fields, leaves sign-in fields, and follows fields added or changed later", async () => {
    document.body.innerHTML = `<input id="title"><input id="mail" type="email"><input id="user" autocomplete="username"><textarea id="text"></textarea><input id="box" type="checkbox">`;
    const stop = watchPasswordHints(document.body);
    const marked = (id: string) => IGNORE_ATTRIBUTES.every((name) => document.getElementById(id)!.getAttribute(name) === "true");
    expect(marked("title")).toBe(true);
    expect(marked("text")).toBe(true);
    expect(marked("mail")).toBe(false);
    expect(marked("user")).toBe(false);
    expect(marked("box")).toBe(false);

    const dialog = document.createElement("div");
    dialog.innerHTML = `<input id="later-password" type="password"><input id="later-text" type="text">`;
    document.body.append(dialog);
    document.getElementById("title")!.setAttribute("autocomplete", "new-password");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(marked("later-password")).toBe(false);
    expect(document.getElementById("later-password")!.hasAttribute("data-lpignore")).toBe(false);
    expect(marked("later-text")).toBe(true);
    expect(document.getElementById("title")!.hasAttribute("data-1p-ignore")).toBe(false);
    stop();
  });
});

describe("input modality", () => {
  function pointer(type: string, pointerType: string): Event {
    const event = new Event(type, { bubbles: true });
    Object.assign(event, { pointerType });
    return event;
  }
  function move(x: number): Event {
    const event = new Event("mousemove", { bubbles: true });
    Object.assign(event, { movementX: x, movementY: 0 });
    return event;
  }

  it("a touch clears can-hover and mouse moves within 800 ms do not set it again", () => {
    vi.useFakeTimers();
    const root = document.documentElement;
    const modality = new InputModality({ root, target: document, matches: (q) => q.startsWith("(hover"), now: () => Date.now() });
    modality.start();
    expect(root.classList.contains("can-hover")).toBe(true);
    const flips: boolean[] = [];
    modality.subscribe((value) => flips.push(value));
    document.dispatchEvent(pointer("pointerdown", "touch"));
    expect(root.classList.contains("can-hover")).toBe(false);
    vi.advanceTimersByTime(799);
    document.dispatchEvent(move(3));
    expect(root.classList.contains("can-hover")).toBe(false);
    vi.advanceTimersByTime(2);
    document.dispatchEvent(move(0));
    expect(root.classList.contains("can-hover")).toBe(false);
    document.dispatchEvent(move(3));
    expect(root.classList.contains("can-hover")).toBe(true);
    expect(flips).toEqual([false, true]);
    modality.dispose();
  });
});

describe("device services", () => {
  it("run in order, once, even when started twice, and a failing step holds back none after it", async () => {
    const ran: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const services = new DeviceServices();
    services.add({ name: "theme", run: () => void ran.push("theme") });
    services.add({
      name: "broken",
      run: () => {
        throw new Error("no");
      },
    });
    services.add({ name: "links", run: () => void ran.push("links") });
    services.add({ name: "e-ink", run: () => void ran.push("e-ink") }, { before: "theme" });
    expect(() => services.add({ name: "theme", run: () => undefined })).toThrow("Device step named twice: theme");
    await Promise.all([services.start(), services.start()]);
    expect(ran).toEqual(["e-ink", "theme", "links"]);
    expect(errors).toHaveBeenCalledWith("[boot] broken failed", expect.any(Error));
    expect(() => services.add({ name: "late", run: () => undefined })).toThrow();
  });
});

describe("leaving", () => {
  it("tells every listener, then saves the open note, and survives failures of both", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const order: string[] = [];
    addLeaveListener(async () => {
      await Promise.resolve();
      order.push("slow listener");
    });
    addLeaveListener(() => {
      throw new Error("broken listener");
    });
    registerSavingShelf({
      execute: (command) => {
        order.push(command);
        return Promise.reject(new Error("disk full"));
      },
    });
    await expect(prepareToLeave()).resolves.toBeUndefined();
    expect(order).toEqual(["slow listener", "workspace.saveOpenNote"]);
  });

  it("holds the leave for work joined through the window event", async () => {
    const order: string[] = [];
    const join = (event: Event) =>
      (event as CustomEvent<{ waitUntil(work: Promise<unknown>): void }>).detail.waitUntil(
        Promise.resolve().then(() => void order.push("outside work")),
      );
    window.addEventListener("tg-before-leave", join, { once: true });
    registerSavingShelf({ execute: async () => void order.push("saved") });
    await prepareToLeave();
    expect(order).toEqual(["outside work", "saved"]);
  });

  it("a newer facade stays registered when an older one is removed", async () => {
    const saved: string[] = [];
    const removeOld = registerSavingShelf({ execute: async () => void saved.push("old") });
    registerSavingShelf({ execute: async () => void saved.push("new") });
    removeOld();
    await prepareToLeave();
    expect(saved).toEqual(["new"]);
  });

  it("a close request saves first, then closes once even when asked twice", async () => {
    const order: string[] = [];
    addLeaveListener(() => void order.push("saved"));
    const close = vi.fn(async () => void order.push("closed"));
    await Promise.all([answerCloseRequest(close), answerCloseRequest(close)]);
    expect(order).toEqual(["saved", "closed"]);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("a close waits for keys still arriving, until a quiet or at most its bound", async () => {
    // Keys arrive every 40 ms until `typedUntil`; the clock moves only as the wait sleeps.
    const run = async (typedUntil: number) => {
      let now = 0;
      const slept: number[] = [];
      const clock = {
        now: () => now,
        lastInputAt: () => (now <= typedUntil ? now - (now % 40) : typedUntil - (typedUntil % 40)),
        keysSeen: () => 0,
        sleep: async (ms: number) => {
          slept.push(ms);
          now += ms;
        },
      };
      await inputSettled(clock);
      return now;
    };
    // No key lately: the close goes at once.
    expect(await run(-1000)).toBe(0);
    // Keys for 300 ms: the close waits until 150 ms after the last of them.
    const after = await run(300);
    expect(after).toBeGreaterThanOrEqual(280 + INPUT_QUIET_MS);
    expect(after).toBeLessThan(300 + INPUT_QUIET_MS + 40);
    // Keys that never stop: the close goes at its bound.
    expect(await run(Infinity)).toBe(INPUT_WAIT_MOST_MS);
  });

  it.each([
    // [keys the shell handed, ms between keys reaching the page, ms the close waits]
    [0, 400, 0],
    [3, 400, 1200],
    [5, 400, 2000],
    [10, 400, INPUT_WAIT_MOST_MS],
  ])("told %i keys are due, arriving %i ms apart (slower than a quiet), a close waits %i ms", async (keys, apart, waits) => {
    let now = 0;
    const clock = {
      now: () => now,
      // The first key came just before the request, the rest one by one as WebKit hands them over.
      lastInputAt: () => now - (now % apart),
      keysSeen: () => Math.floor(now / apart),
      sleep: async (ms: number) => {
        now += ms;
      },
    };
    await inputSettled(clock, INPUT_WAIT_MOST_MS, keys);
    expect(now).toBe(waits);
    // Without the count, the quiet alone would have let the close go before the keys came.
    now = 0;
    await inputSettled(clock);
    expect(now).toBeLessThanOrEqual(INPUT_QUIET_MS);
  });
});
