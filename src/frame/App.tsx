// The routes of the page inside the window's frame: the title bar above them in the desktop
// shell, and one main region every screen renders into.

import { useCallback } from "react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router-dom";

import { isDesktopShell } from "../lib/boot/platform";
import { SessionEndedDialog } from "../screens/account";
import { SettingsHost } from "../screens/settings/SettingsHost";
import { ROUTES, SHELF_CHILD_PATHS, SHELF_INDEX_TAIL, type ScreenId } from "../lib/nav/routes";
import { currentAvailability, useNavStackRecorder } from "./navigation";
import { screenFor } from "./screens";
import { TitleBar } from "./TitleBar";
import { UpdateButton, useAppUpdate } from "./UpdatePrompt";

function Screen({ id }: { id: ScreenId }) {
  const Registered = screenFor(id);
  return (
    <main className="frame-main" data-screen={id} aria-label="Tessel Grove">
      {Registered ? <Registered /> : null}
    </main>
  );
}

function RoutesWithStack() {
  useNavStackRecorder();
  return (
    <Routes>
      {ROUTES.filter((route) => route.screen !== "shelf").map((route) => (
        <Route key={route.path} path={route.path} element={<Screen id={route.screen} />} />
      ))}
      <Route path="/s/:shelfId">
        <Route index element={<Navigate to={SHELF_INDEX_TAIL} replace />} />
        {SHELF_CHILD_PATHS.map((path) => (
          <Route key={path} path={path} element={<Screen id="shelf" />} />
        ))}
      </Route>
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

function DesktopTitleBar() {
  const go = useCallback((delta: number) => window.history.go(delta), []);
  const update = useAppUpdate();
  return <TitleBar availability={currentAvailability} go={go} update={update.status === "ready" ? <UpdateButton state={update} /> : undefined} />;
}

export function App() {
  return (
    <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      {isDesktopShell() ? <DesktopTitleBar /> : null}
      <RoutesWithStack />
      <SessionEndedDialog />
      <SettingsHost />
    </BrowserRouter>
  );
}
