// The application page's main script: the token sheet and the frame's styles, then the start.

import "./components/fonts.css";
import "./components/tokens.css";
import "./components/controls.css";
import "./frame/frame.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { startPage } from "./lib/boot/start";
import "./app/shelves/boot";
import "./app/settings/boot";
import "./screens";
import { App } from "./frame/App";

startPage((root) => {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
