// The Markdown Mirror's page side: the mirror settings, folder names, local copy states and
// their words, and the controller that turns shelves' mirrors on and off.

export * from "./settings";
export * from "./folderName";
export * from "./status";
export * from "./localCopies";
