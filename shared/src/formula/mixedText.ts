// Test helper: a string literal of n letters in no order, so that sorting it takes about
// n log n comparisons (sorting equal or ordered items takes only n).

export function mixed(n: number): string {
  let x = 2463534242;
  let out = "";
  for (let i = 0; i < n; i++) {
    // xorshift32
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out += String.fromCharCode(97 + ((x >>> 0) % 26));
  }
  return JSON.stringify(out);
}
