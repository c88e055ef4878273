// The notes app's mutators by name. Each later family of mutators adds its entries here; the
// app wraps every one of them alike (base folding, workspace guard, argument errors).
//
// Pure; callable from any thread.

import type { Mutator } from "../../engine/run";
import { TEXT_MUTATION } from "../../engine/text";
import { noteText } from "../noteText";
import { bulkDelete } from "./bulkDelete";
import { bulkMove } from "./bulkMove";
import { bulkSetProperties, bulkSetValues } from "./bulkProperties";
import { bulkArchive, bulkRestore, bulkTrash } from "./bulkTrash";
import { fileSetBytes, noteKeepWords } from "./bytes";
import { folderCreate, folderUpdate } from "./folderChanges";
import { fileCreate, noteCreate } from "./noteCreate";
import { noteRestoreVersion } from "./restore";
import { libraryNumberRows, spreadDelete, spreadUpdate } from "./spreadAndNumbers";
import { actionCreate, actionMove, actionUpdate, filterCreate, filterDelete, filterUpdate, libraryLiftSerial, settingsPropertyTypes, viewCreate, viewDelete, viewUpdate } from "./smallKinds";
import { noteSetMeta, titledMove, titledRename, titledSetProperties } from "./titled";

export const NOTES_MUTATORS: Readonly<Record<string, Mutator>> = Object.freeze({
  [TEXT_MUTATION]: noteText,
  "note.create": noteCreate,
  "note.rename": titledRename("note"),
  "note.setProperties": titledSetProperties("note"),
  "note.move": titledMove("note"),
  "note.setMeta": noteSetMeta,
  "note.keepWords": noteKeepWords,
  "note.restoreVersion": noteRestoreVersion,
  "file.create": fileCreate,
  "file.rename": titledRename("file"),
  "file.setProperties": titledSetProperties("file"),
  "file.move": titledMove("file"),
  "file.setBytes": fileSetBytes,
  "folder.create": folderCreate,
  "folder.update": folderUpdate,
  "action.create": actionCreate,
  "action.update": actionUpdate,
  "action.move": actionMove,
  "view.create": viewCreate,
  "view.update": viewUpdate,
  "view.delete": viewDelete,
  "filter.create": filterCreate,
  "filter.update": filterUpdate,
  "filter.delete": filterDelete,
  "settings.propertyTypes": settingsPropertyTypes,
  "library.liftSerial": libraryLiftSerial,
  "library.numberRows": libraryNumberRows,
  "spread.update": spreadUpdate,
  "spread.delete": spreadDelete,
  "bulk.archive": bulkArchive,
  "bulk.trash": bulkTrash,
  "bulk.restore": bulkRestore,
  "bulk.move": bulkMove,
  "bulk.delete": bulkDelete,
  "bulk.setProperties": bulkSetProperties,
  "bulk.setValues": bulkSetValues,
});
