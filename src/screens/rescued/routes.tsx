// The Rescued place on its own route and on a shelf's desk.

import { useParams } from "react-router-dom";

import type { DeskPageProps } from "../workspace/deskPages";
import { RescuedPlace } from "./RescuedPlace";

export function RescuedRoute() {
  const { entryId } = useParams();
  return <RescuedPlace entryId={entryId === undefined || entryId === "" ? undefined : entryId} />;
}

export function RescuedDesk({ shelfId, app, place }: DeskPageProps) {
  return <RescuedPlace shelfId={shelfId} app={app} entryId={place.id} />;
}
