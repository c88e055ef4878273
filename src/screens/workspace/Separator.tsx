// A separator that resizes the pane beside it ("Resize shelf", "Resize peek"): dragged by the
// pointer (the width remembered on release), or focused and moved by the arrow keys (10 px, 40
// with Shift; remembered at once).

import { useRef } from "react";

export interface SeparatorProps {
  /// What it resizes, in its name: "Resize <label>", "Drag to resize <label>".
  label: string;
  width: number;
  onWidth: (width: number) => void;
  min: number;
  max: number;
  /// The width a drag or key lands on, within bounds.
  dragged: (width: number) => number;
  remember: (width: number) => void;
  /// The pane lies to the separator's right, so moving left widens it.
  growsLeft?: boolean;
}

export function Separator({ label, width, onWidth, min, max, dragged, remember, growsLeft = false }: SeparatorProps) {
  const drag = useRef<{ x: number; width: number; last: number } | null>(null);
  const sign = growsLeft ? -1 : 1;
  // A focusable separator is a splitter: a control the arrow keys move.
  return (
    // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions
    <div
      className={"pane-separator pane-separator-" + label}
      role="separator"
      aria-orientation="vertical"
      aria-label={"Resize " + label}
      title={"Drag to resize " + label}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={width}
      // eslint-disable-next-line jsx-a11y/no-noninteractive-tabindex
      tabIndex={0}
      onPointerDown={(event) => {
        event.currentTarget.setPointerCapture(event.pointerId);
        drag.current = { x: event.clientX, width, last: width };
      }}
      onPointerMove={(event) => {
        const d = drag.current;
        if (d === null) return;
        d.last = dragged(d.width + sign * (event.clientX - d.x));
        onWidth(d.last);
      }}
      onPointerUp={() => {
        const d = drag.current;
        drag.current = null;
        if (d !== null) remember(d.last);
      }}
      onKeyDown={(event) => {
        const step = event.shiftKey ? 40 : 10;
        const move = event.key === "ArrowLeft" ? -step : event.key === "ArrowRight" ? step : undefined;
        if (move === undefined) return;
        event.preventDefault();
        const w = dragged(width + sign * move);
        onWidth(w);
        remember(w);
      }}
    />
  );
}
