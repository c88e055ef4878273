// The engine's network interface: every call the device engine and the leader make to the
// service (or, for a shelf kept on the device, to the local door) goes through one `Transport`,
// answered as {status, body} so the engine alone decides what a status means.
//
// Pure types; no platform here. The account transport (the page's, over /api/shelf/) and the
// local transport each implement it.

import type { Upload, UploadOutcome } from "../uploads";

/** A call's answer: the status (200 on success) and the answer's JSON map (empty when none). */
export interface TransportAnswer {
  status: number;
  body: Record<string, unknown>;
}

export interface Transport {
  /** Sends a request's text as built. */
  commit(body: string): Promise<TransportAnswer>;
  /** The shelf's log after a seq. */
  log(after: number): Promise<TransportAnswer>;
  /** One listing page from a cursor. */
  rows(cursor?: string | null, split?: number): Promise<TransportAnswer>;
  /** Whole rows of one kind, at most 100 ids a call. */
  rowsWhole?(kind: string, ids: readonly string[]): Promise<TransportAnswer>;
  /** One whole row, where the transport reads no more than one at a time (404: absent). */
  row?(kind: string, id: string): Promise<TransportAnswer>;
  /** A commit's large strings, sent to storage before the commit. */
  upload?(uploads: readonly Upload[]): Promise<UploadOutcome>;
  /** A ticket for one socket connect. */
  ticket?(device: string): Promise<string>;
  /** The socket's address for a ticket. */
  socketUrl?(ticket: string): string;
  /** A row's past versions, newest first, before a seq. */
  history?(kind: string, id: string, before?: number, limit?: number): Promise<TransportAnswer>;
  /** Set on a transport that answers on the device (a shelf kept only here): its leader is local. */
  readonly local?: boolean;
}
