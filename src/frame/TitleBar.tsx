// The desktop window's own title bar (the window has no system caption): a drag region, a slot
// for the update button and the three window buttons. Alt+Left and Alt+Right step through the
// history from here, after the same save a close makes.

import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";

import { currentWindow } from "../lib/desktop/framework";
import { prepareToLeave } from "../lib/boot/leave";
import { CAN_GO_BACK, CAN_GO_FORWARD } from "../lib/nav/navStack";

export interface WindowControls {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<() => Promise<void>>;
}

export const desktopWindow: WindowControls = {
  minimize: currentWindow.minimize,
  toggleMaximize: currentWindow.toggleMaximize,
  close: currentWindow.close,
  isMaximized: currentWindow.isMaximized,
  onResized: (handler) => currentWindow.onResized(() => handler()),
};

export interface TitleBarProps {
  controls?: WindowControls;
  /// The update button (shown while an update is ready).
  update?: ReactNode;
  /// Bits of the navigation stack: 1 back, 2 forward.
  availability?: () => number;
  go?: (delta: number) => void;
}

function Glyph({ kind }: { kind: "minimize" | "maximize" | "restore" | "close" }) {
  const paths = {
    minimize: "M1 6.5h10",
    maximize: "M1.5 1.5h9v9h-9z",
    restore: "M3.5 3.5h7v7h-7zM1.5 8.5v-7h7",
    close: "M1.5 1.5l9 9M10.5 1.5l-9 9",
  } as const;
  return (
    <svg viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <path d={paths[kind]} />
    </svg>
  );
}

export function TitleBar({ controls = desktopWindow, update, availability, go }: TitleBarProps) {
  const [maximized, setMaximized] = useState(false);

  const readState = useCallback(() => {
    controls.isMaximized().then(setMaximized, () => console.error("[titlebar] window state unavailable"));
  }, [controls]);

  useEffect(() => {
    readState();
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    controls.onResized(readState).then(
      (unlisten) => {
        if (gone) void unlisten().catch(() => undefined);
        else stop = unlisten;
      },
      () => console.error("[titlebar] window state unavailable"),
    );
    return () => {
      gone = true;
      void stop?.().catch(() => undefined);
    };
  }, [controls, readState]);

  const stepping = useRef(false);
  useEffect(() => {
    if (!availability || !go) return;
    const onKey = (event: KeyboardEvent) => {
      if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      const back = event.key === "ArrowLeft";
      if ((availability() & (back ? CAN_GO_BACK : CAN_GO_FORWARD)) === 0) return;
      event.preventDefault();
      if (stepping.current) return;
      stepping.current = true;
      void prepareToLeave()
        .then(() => go(back ? -1 : 1))
        .finally(() => {
          stepping.current = false;
        });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [availability, go]);

  const run = (name: string, action: () => Promise<unknown>) => () => {
    action().catch(() => console.error(`[titlebar] ${name} failed`));
  };

  const maximizeLabel = maximized ? "Restore window" : "Maximize";
  return (
    <header className="titlebar">
      <div className="titlebar-drag" data-tg-drag-region="">
        <span>Tessel Grove</span>
      </div>
      {update ? <div className="titlebar-update">{update}</div> : null}
      <div className="titlebar-buttons">
        <button type="button" className="minimize" aria-label="Minimize" title="Minimize" onClick={run("minimize", controls.minimize)}>
          <Glyph kind="minimize" />
        </button>
        <button
          type="button"
          className="maximize"
          aria-label={maximizeLabel}
          title={maximizeLabel}
          onClick={run("toggle_maximize", controls.toggleMaximize)}
        >
          <Glyph kind={maximized ? "restore" : "maximize"} />
        </button>
        <button type="button" className="close" aria-label="Close window" title="Close window" onClick={run("close", controls.close)}>
          <Glyph kind="close" />
        </button>
      </div>
    </header>
  );
}
