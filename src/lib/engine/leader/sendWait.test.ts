import { describe, expect, test } from "vitest";
import { sendWait, UNWATCHED_MAX_MS, UNWATCHED_PAUSE_MS } from "./sendWait";

const NOW = 1_000_000;

type Case = { name: string; oldest: number | undefined; newest?: number; edited?: number; urgent?: boolean; watched?: boolean; exp: number };

const cases: Case[] = [
  { name: "urgent sends now", oldest: NOW, newest: NOW, urgent: true, exp: 0 },
  { name: "a watcher makes the wait 0", oldest: NOW, newest: NOW, watched: true, exp: 0 },
  { name: "nothing unsent waits nothing", oldest: undefined, exp: 0 },
  { name: "a change just made waits the whole pause", oldest: NOW, newest: NOW, exp: UNWATCHED_PAUSE_MS },
  { name: "a second into the quiet waits the rest", oldest: NOW - 1_000, newest: NOW - 1_000, exp: UNWATCHED_PAUSE_MS - 1_000 },
  { name: "2.5 s of quiet sends", oldest: NOW - 2_500, newest: NOW - 2_500, exp: 0 },
  { name: "a keystroke after the change restarts the pause", oldest: NOW - 2_000, newest: NOW - 2_000, edited: NOW - 100, exp: UNWATCHED_PAUSE_MS - 100 },
  { name: "a keystroke older than the change does not", oldest: NOW - 2_000, newest: NOW - 1_000, edited: NOW - 5_000, exp: UNWATCHED_PAUSE_MS - 1_000 },
  { name: "typing on: the age bound comes first", oldest: NOW - 89_000, newest: NOW, edited: NOW, exp: 1_000 },
  { name: "the oldest change 90 s old sends whatever the typing", oldest: NOW - UNWATCHED_MAX_MS, newest: NOW, edited: NOW, exp: 0 },
  { name: "a clock gone back waits no more than the pause", oldest: NOW + 10_000, newest: NOW + 10_000, exp: UNWATCHED_PAUSE_MS + 10_000 },
];

describe("sendWait", () => {
  test.each(cases)("$name", (c) => {
    expect(sendWait(NOW, c.oldest, c.newest, c.edited ?? 0, c.urgent ?? false, c.watched ?? false)).toBe(c.exp);
  });
});
