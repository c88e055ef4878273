// The line under home's messages when this device holds rescued words, with the way to them.

import { Link } from "react-router-dom";

import { WORDS } from "../../app/shelves/words";
import { rescuedPath } from "../../lib/nav/paths";
import { useRescuedCount } from "./useRescuedCount";

export function RescuedHomeLine({ className }: { className: string }) {
  const count = useRescuedCount();
  if (count === 0) return null;
  return (
    <p className={className}>
      {WORDS.rescuedHolds}
      <Link to={rescuedPath()}>{WORDS.openRescued}</Link>
    </p>
  );
}
