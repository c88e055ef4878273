// The local commit's seam: every change the page makes to a shelf reaches the shelf's device
// through these entry points, one task at a time.

export { commitLocal, commitLocalMany, commitLocalPlanned, editorEdited, endEditorSitting, followStanding, movedUnderPlan, PLANNED_RUNS_MAX, releaseHeld } from "./commit";
export { APPLICATION_OWNERSHIP, HELD_COMMIT, HELD_MERGE, LIBRARY_ACCEPTANCE, REVERSAL_OWNERSHIP, UPLOAD_WITHDRAWAL } from "./checks";
export { DOOR_MAX_MEMBERS, DOOR_MAX_WEIGHT, DOOR_MAX_WIRE_BYTES } from "./doors";
export { accountHolding, configureLocalCommit, DEVICE_PERSON, localCommitPorts, onAccessRefused, standingOf } from "./ports";
export type { LocalCommitPorts } from "./ports";
export { inferPropertyType } from "./propertyTypes";
export { replicaSettled, replicaWaiting, withReplica } from "./queue";
export { localReader } from "./reader";
export type { LocalReader } from "./reader";
export { MIRROR_BASE, mirrorBaseAppWrites } from "./mirrorBase";
export type { AppliedChange, AppliedWrite, ApplicationOptions, CommitResult, Effect, LocalPlan, ManyOptions, MirrorBaseWrites, OperationRecord, OperationScope, SingleResult, SubmittedMutation } from "./types";
