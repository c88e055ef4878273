// Screens plug into the route table by id. A route whose screen is not registered shows an
// empty main region, so every path already leads somewhere while the screens are being built.

import type { ComponentType } from "react";

import type { ScreenId } from "../lib/nav/routes";

const screens = new Map<ScreenId, ComponentType>();

export function registerScreen(id: ScreenId, screen: ComponentType): void {
  screens.set(id, screen);
}

export function screenFor(id: ScreenId): ComponentType | undefined {
  return screens.get(id);
}
