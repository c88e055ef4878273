// The bytes the test build's stand-in of the mirror answers, so that the page can check every
// byte of a long answer. The native side computes the same (native/tests/transport/e2e).
export function standInBytes(size: number, seed: number): Uint8Array {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + Math.floor(i / 2048) * 7 + seed) & 0xff;
  return bytes;
}

export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}
