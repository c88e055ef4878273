// The shelf facade's seam: `createShelfApplication` and the shapes screens receive.

export { createShelfApplication, PREVIEW_FOLDER_ID, previewOf } from "./application";
export type { PreviewAnswer, ShelfApplication, ShelfApplicationOptions } from "./application";
export { captureEffects, effectKey } from "./effects";
export { ReasonError } from "./operation";
export type { StartOptions } from "./operation";
export { filesNotUploaded, UNKNOWN_QUERY } from "./queries";
export { COMMAND_LABELS, labelOf } from "./registry";
export type {
  ApplicationEffect,
  CommandAnswer,
  CommandHandler,
  CommandResult,
  ObservedQuery,
  Operation,
  OperationHandle,
  OperationSnapshot,
  QueryAnswer,
  QueryHandler,
  Refusal,
  Scope,
  ShelfPorts,
  SurfaceModule,
  TaskContext,
  WritePlan,
} from "./types";
