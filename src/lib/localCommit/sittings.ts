// Editor sittings: the saves of one editor session join one sitting while the person keeps
// typing, so the service sees one change per stretch of work, not one per save. A sitting goes
// on while less than 5 minutes passed since its last save and less than an hour since it began,
// by the wall clock or the steady clock, whichever says more; a wall clock set back counts the
// distance it moved, so a sitting never spans a clock change it cannot measure.
//
// Single-threaded: the page's event loop.

export const SITTING_QUIET_MS = 5 * 60_000;
export const SITTING_LONGEST_MS = 60 * 60_000;

export interface Clocks {
  /** Milliseconds since 1970. */
  wall: () => number;
  /** A clock that never goes back (performance.now in the page). */
  steady: () => number;
}

interface Sitting {
  start: number;
  beganWall: number;
  beganSteady: number;
  lastWall: number;
  lastSteady: number;
  shelfId: string;
  noteId: string | undefined;
}

const defaultClocks: Clocks = { wall: () => Date.now(), steady: () => performance.now() };

export class Sittings {
  private readonly bySession = new Map<string, Sitting>();

  constructor(private readonly clocks: Clocks = defaultClocks) {}

  /** The sitting a save of this session belongs to now: its id and start. */
  touch(sessionId: string, shelfId: string, noteId?: string): { id: string; start: number } {
    const wall = this.clocks.wall();
    const steady = this.clocks.steady();
    const was = this.bySession.get(sessionId);
    const passed = (w: number, s: number): number => Math.max(Math.abs(wall - w), steady - s);
    if (was !== undefined && passed(was.lastWall, was.lastSteady) < SITTING_QUIET_MS && passed(was.beganWall, was.beganSteady) < SITTING_LONGEST_MS) {
      was.lastWall = wall;
      was.lastSteady = steady;
      return { id: sittingId(sessionId, was.start), start: was.start };
    }
    const start = was === undefined ? wall : Math.max(wall, was.start + 1);
    this.bySession.set(sessionId, { start, beganWall: wall, beganSteady: steady, lastWall: wall, lastSteady: steady, shelfId, noteId });
    return { id: sittingId(sessionId, start), start };
  }

  /** The current sitting of a session, if any. */
  current(sessionId: string): { id: string; start: number; shelfId: string } | undefined {
    const s = this.bySession.get(sessionId);
    return s === undefined ? undefined : { id: sittingId(sessionId, s.start), start: s.start, shelfId: s.shelfId };
  }

  /** Forgets a session's sitting; answers its id when it had one. */
  end(sessionId: string): string | undefined {
    const s = this.bySession.get(sessionId);
    this.bySession.delete(sessionId);
    return s === undefined ? undefined : sittingId(sessionId, s.start);
  }
}

export function sittingId(sessionId: string, start: number): string {
  return sessionId + ":" + start;
}
