// The shape of a shelf id minted by the service or the page: 64 bits as 13 characters, the
// first 0-9 or A-F and the other twelve of the Crockford alphabet, in capitals.
//
// Pure; callable from any thread.

const SHELF_ID = /^[0-9A-F][0-9A-HJKMNP-TV-Z]{12}$/;

/** Whether a value is a string of the shelf id shape. */
export function isShelfIdShape(value: unknown): value is string {
  return typeof value === "string" && SHELF_ID.test(value);
}

/** Whether a value is a shelf id: the same test as the shape. */
export const isShelfId: (value: unknown) => value is string = isShelfIdShape;
