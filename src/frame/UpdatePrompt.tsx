// The title bar's update button: shown while a downloaded update is ready, it restarts into it
// once every tab has saved. While ready the root carries `data-update-ready`, which widens the
// title bar's right side by the button's width.

import { useEffect, useRef, useState } from "react";

import { updateButtonText, updateTooltip, type AppUpdateState, type RestartAnswer } from "../lib/updates/appUpdate";
import { useAccount, useObserved } from "../screens/account/useAccount";

/// The update state, with the root's mark kept in step.
export function useAppUpdate(): AppUpdateState {
  const app = useAccount();
  const state: AppUpdateState = useObserved(app.observeAppUpdate());
  useEffect(() => {
    const root = document.documentElement;
    if (state.status === "ready") root.dataset.updateReady = "";
    else delete root.dataset.updateReady;
  }, [state.status]);
  return state;
}

export function UpdateButton({ state }: { state: AppUpdateState }) {
  const app = useAccount();
  const [last, setLast] = useState<RestartAnswer["status"] | null>(null);
  const running = useRef(false);
  if (state.status !== "ready") return null;
  const tooltip = updateTooltip(state, last);
  return (
    <button
      type="button"
      className="titlebar-update-button"
      title={tooltip}
      onClick={() => {
        if (running.current) return;
        running.current = true;
        void app.restartToUpdate().then((answer) => {
          running.current = false;
          if (answer.status !== "none") setLast(answer.status === "restarting" ? null : answer.status);
        });
      }}
    >
      {updateButtonText(last)}
    </button>
  );
}
