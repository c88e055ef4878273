// The engine's compressed wire: raw DEFLATE whose two ends start from one preset dictionary made
// of the records the service answers with (mutation names, listing rows, touches, whole and lean
// commit answers, log reads). The service compresses with the same bytes, so every character
// below is part of the protocol: change nothing without changing both ends.
//
// Pure; callable from any thread.

export const WIRE_ENCODING = "x-tg-d1";
export const WIRE_ASK_HEADER = "x-tg-wire";
export const WIRE_ASK: Readonly<Record<string, string>> = Object.freeze({ [WIRE_ASK_HEADER]: WIRE_ENCODING });
export const WIRE_CONTENT_TYPE = "application/x-tg-wire";

const names = (list: readonly string[]): string => list.map((n) => `"${n}",`).join("");

// A note's body change as one touch: a splice with its start left out and both texts empty.
const STAMPED = '"contentUpdatedAt":,"contentUpdatedBy":"","updatedAt":';
const touch = (hashBefore: string, edits: string): string =>
  `{"kind":"note","id":"","mrevBefore":,"text":{"body":{"revBefore":,"hashBefore":${hashBefore},"hash":"","edits":${edits}}},` +
  `"set":{${STAMPED}},"before":{"set":{${STAMPED}}}}`;
const WHOLE_TOUCH = touch('""', '[[,"",""]]');
const TEXT_MUTATION = '"mutation":{"id":"","name":"$text"}';

const LISTING =
  '"bootstrap":true,"nextCursor":"","rows":[{"row":{"kind":"note","id":"","values":{"title":"","fileName":"","folderId":null,' +
  '"properties":{},"archived":false,"trashed":false,"createdAt":,"createdBy":"","size":,"preview":"","wordCount":,"contentHash":"' +
  '"},"mrev":,"texts":{"body":{"rev":,"hash":""}},"frev":{}},"texts":{"body":""},"big":true}],';

const PARTS: readonly string[] = [
  names(["note.create", "note.edit", "note.move", "note.rename", "note.setMeta", "note.setProperties", "note.keepWords", "note.restoreVersion"]),
  names(["folder.create", "folder.update", "folder.deleteBranch", "file.create", "file.setBytes", "view.create", "view.update", "spread.update"]),
  names(["bulk.move", "bulk.trash", "bulk.restore", "bulk.delete", "bulk.archive", "bulk.setProperties", "action.create", "action.update"]),
  LISTING,
  '"created":true,"removed":true,"patch":{"properties":{"set":{},"clear":[]}},"mapsBefore":{},"fought":{},"partial":{},',
  '"merged":[{"kind":"note","id":"","field":"body","base":,"against":,"kept":false}],"refused":"","annotations":{},',
  '"base":{"prev":true,"hash":""},"whole":"","group":,"cause":,"deleted":false,"content":"","parts":',
  `{"n":,"entries":[{"seq":,"at":,${TEXT_MUTATION},"touched":[${WHOLE_TOUCH}],"stamps":{"sessionStart":}}],"w":1}`,
  `{"entries":[{"seq":,"at":,"device":"","uid":"",${TEXT_MUTATION},"touched":[${WHOLE_TOUCH}],"stamps":{"sessionStart":}}],"seq":,"w":1}`,
  `{"n":,"entries":[{"seq":,"at":,"touched":[${touch('"="', '"="')}]}],"lean":1,"w":1}`,
];

/** The dictionary of the wire encoding as text; every character is ASCII and one byte. */
export const WIRE_DICTIONARY: string = PARTS.join("");

const kept = new Map<string, Uint8Array>();

/** The dictionary's bytes of a known encoding (built once and kept), or undefined. */
export function dictionaryOf(encoding: string): Uint8Array | undefined {
  if (encoding !== WIRE_ENCODING) return undefined;
  let bytes = kept.get(encoding);
  if (bytes === undefined) {
    bytes = new Uint8Array(WIRE_DICTIONARY.length);
    for (let i = 0; i < WIRE_DICTIONARY.length; i++) bytes[i] = WIRE_DICTIONARY.charCodeAt(i);
    kept.set(encoding, bytes);
  }
  return bytes;
}

export function wireDictionary(): Uint8Array {
  return dictionaryOf(WIRE_ENCODING) as Uint8Array;
}

/** Whether an answer's content type names the wire encoding (any case, parameters ignored). */
export function isWireAnswer(contentType: string | null | undefined): boolean {
  if (typeof contentType !== "string") return false;
  const semi = contentType.indexOf(";");
  return (semi < 0 ? contentType : contentType.slice(0, semi)).trim().toLowerCase() === WIRE_CONTENT_TYPE;
}
