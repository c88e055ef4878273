// "/welcome": where the page reloads itself after any sign-in. A person who owns a shelf goes on
// to "next" (when it is a return path of this page, else "/"); one who owns none gets a first
// shelf; a visitor who is signed out goes home.

import { useEffect } from "react";
import { Navigate, useLocation, useNavigate } from "react-router-dom";

import { isReturnPath } from "../../lib/nav/returnPath";
import { FirstShelf } from "./FirstShelf";
import { useAccount, useObserved } from "./useAccount";

export function welcomeNext(search: string): string {
  const next = new URLSearchParams(search).get("next");
  return isReturnPath(next) ? next : "/";
}

export function WelcomeScreen() {
  const app = useAccount();
  const listing = useObserved(app.observeShelfListing());
  const location = useLocation();
  const navigate = useNavigate();
  const next = welcomeNext(location.search);
  const owns = listing.status === "listed" && listing.shelves.some((s) => s.role === "owner");
  useEffect(() => {
    if (owns) navigate(next, { replace: true });
  }, [owns, next, navigate]);
  if (listing.status === "signed-out") return <Navigate to="/" replace />;
  if (owns) return null;
  return <FirstShelf next={next} />;
}
