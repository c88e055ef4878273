// "/app/signed-in": where a browser lands at the end of an in-app provider sign-in. It hands the
// code (or the error word) to the program through the program's own link.

import { useEffect, useMemo } from "react";

import { LINK_NOTHING } from "../../lib/account/messages";
import { AccessPage } from "./AccessPage";

export function handOverLink(hash: string): string | undefined {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const code = params.get("code");
  if (code !== null && /^[A-Za-z0-9_-]{43}$/.test(code)) return `tesselgrove://signed-in#code=${code}`;
  const error = params.get("error");
  if (error !== null && /^[a-z_]{1,64}$/.test(error)) return `tesselgrove://signed-in#error=${error}`;
  return undefined;
}

export function AppSignedInScreen() {
  const link = useMemo(() => handOverLink(window.location.hash), []);
  useEffect(() => {
    if (link !== undefined) window.location.replace(link);
  }, [link]);
  return (
    <AccessPage title="Signing in">
      {link === undefined ? (
        <p className="access-message access-problem" role="alert">
          {LINK_NOTHING}
        </p>
      ) : (
        <p className="access-links">
          <a href={link}>Open Tessel Grove</a>
        </p>
      )}
    </AccessPage>
  );
}
