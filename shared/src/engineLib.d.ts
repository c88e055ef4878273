// The engine runs in two homes: the helper host's V8 10.2 and WebKitGTK 2.50's engine. The
// project's library is ES2022 (tsconfig `lib`), the newest whole year both homes have. Of the
// ES2023 array methods both homes have findLast and findLastIndex (V8 9.7); the copying ones
// (toSorted, toReversed, toSpliced, with) arrive only in V8 11, so they stay out and using them
// is a compile error (eslint.config.js refuses them by name as well).

interface Array<T> {
  findLast<S extends T>(predicate: (value: T, index: number, array: T[]) => value is S): S | undefined;
  findLast(predicate: (value: T, index: number, array: T[]) => unknown): T | undefined;
  findLastIndex(predicate: (value: T, index: number, array: T[]) => unknown): number;
}

interface ReadonlyArray<T> {
  findLast<S extends T>(
    predicate: (value: T, index: number, array: readonly T[]) => value is S,
  ): S | undefined;
  findLast(predicate: (value: T, index: number, array: readonly T[]) => unknown): T | undefined;
  findLastIndex(predicate: (value: T, index: number, array: readonly T[]) => unknown): number;
}
