// The reference side of helper_net_bench's echo rows: a Node client of the `ws` package on the
// same echo server. Usage: node ws_echo_client.mjs URL CA_FILE SIZE ROUNDS; prints one round trip
// per line, in milliseconds, after 50 unmeasured ones.
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import WebSocket from "ws";

const [url, caFile, sizeText, roundsText] = process.argv.slice(2);
const bytes = new Uint8Array(Number(sizeText)).fill(7);
const rounds = Number(roundsText);
const socket = new WebSocket(url, { ca: readFileSync(caFile), perMessageDeflate: false });
await new Promise((resolve, reject) => {
  socket.once("open", resolve);
  socket.once("error", reject);
});
const trip = () =>
  new Promise((resolve) => {
    socket.once("message", resolve);
    socket.send(bytes, { binary: true });
  });
for (let i = 0; i < 50; ++i) await trip();
const lines = [];
for (let i = 0; i < rounds; ++i) {
  const t0 = performance.now();
  await trip();
  lines.push(String(performance.now() - t0));
}
process.stdout.write(lines.join("\n") + "\n");
socket.close(1000);
