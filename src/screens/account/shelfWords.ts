// Words of the shelf screens shared by several of them.

/// The shelf limit message.
export function shelvesFullMessage(limit: number): string {
  const count = limit === 1 ? "You have 1 shelf, the most an account can have" : `You have ${limit.toLocaleString("en-US")} shelves, the most an account can have`;
  return `${count}. Delete one to make another.`;
}
