// The tray panel's page as this build has it: the panel's frame and a note on what it will
// show. The shelves' mirror rows arrive with the notes interface.

import "../styles/frame.css";

function start(): void {
  const root = document.getElementById("root");
  if (!root) return;
  const note = document.createElement("div");
  note.className = "frame-note";
  const heading = document.createElement("h1");
  heading.textContent = "Tessel Grove";
  const text = document.createElement("p");
  text.textContent = "The mirror of each shelf will show here once the notes interface is part of this build.";
  note.append(heading, text);
  const body = document.createElement("main");
  body.className = "frame-body";
  body.append(note);
  root.append(body);
}

start();
