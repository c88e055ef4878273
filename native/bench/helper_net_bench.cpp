// The helper's network beside the usual tools, against one loopback TLS server:
// - a 10 MiB body fetched 20 times in one process, over a new connection each time and over one
//   reused connection, beside curl doing the same (curl's own time per transfer);
// - WebSocket echo round trips of 32 B and 64 KiB, beside a Node client of the `ws` package on
//   the same echo server (mean, p50 and p99).
// Built with the benchmarks and run by hand (it needs curl and node with `ws`); the test
// command does not run it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "helper/runtime/runtime.h"
#include "loopback_ws_server.h"

extern char** environ;

namespace {

using tg::testing::LoopbackWsServer;
using tg::testing::WsFrame;
using tg::testing::WsPeer;

const std::string kCerts = TG_NET_CERTS;
constexpr std::size_t kBody = 10u << 20;
constexpr int kFetches = 20;
constexpr int kTurns = 3;

struct Stats {
  double mean = 0, p50 = 0, p99 = 0;
};

Stats stats_of(std::vector<double> samples) {
  Stats out;
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  out.mean =
      std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1,
                            static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  out.p50 = at(0.50);
  out.p99 = at(0.99);
  return out;
}

// Runs a command and answers its standard output.
std::string run_output(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::vector<double> numbers_of(const std::string& text, double scale = 1.0) {
  std::vector<double> out;
  std::istringstream in(text);
  double value;
  while (in >> value) out.push_back(value * scale);
  return out;
}

// The helper's samples: the script records one line of milliseconds per sample.
std::vector<double> helper_samples(std::uint16_t port, const std::string& code) {
  auto lines = std::make_shared<std::vector<std::string>>();
  tg::helper::Extension caller;
  caller.name = "tg_helper_caller";
  caller.ops = {{"op_bench_record", tg::helper::OpKind::sync, false,
                 [](tg::helper::OpScope& call) {
                   call.state().borrow<std::shared_ptr<std::vector<std::string>>>()->push_back(
                       tg::helper::utf8_of(call.isolate(), call.arg(0)));
                 },
                 nullptr}};
  caller.state = [lines](tg::helper::OpState& state) { state.put(lines); };
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"https", "127.0.0.1", port};
  net.ws = {"wss", "127.0.0.1", port};
  net.files = {"https", "127.0.0.1", 1};
  net.uploads = {{"https", "127.0.0.1", 2}};
  const std::string source =
      "const core = globalThis.__tgHelper.core; const ops = core.ops;\n"
      "const record = (ms) => ops.op_bench_record(String(ms));\n" +
      code;
  auto outcome = tg::helper::run_helper_script(
      {"bench.js", source, std::move(caller), std::move(net), {}}, {});
  if (!outcome) std::fprintf(stderr, "helper run failed: %s\n", outcome.error().c_str());
  std::vector<double> out;
  for (const auto& line : *lines) out.push_back(std::stod(line));
  return out;
}

std::string fetch_script(const std::string& url) {
  return "const handle = core.createCancelHandle();\n"
         "const get = async () => {\n"
         "  const a = await ops.op_helper_fetch({ method: 'GET', url: '" +
         url +
         "', headers: [], hasBody: false }, new Uint8Array(0), handle);\n"
         "  if (a.body.length !== " +
         std::to_string(kBody) +
         ") throw new Error('short body');\n"
         "};\n"
         "await get();\n"  // warm: TLS configuration, first connection
         "for (let i = 0; i < " +
         std::to_string(kFetches) +
         "; ++i) {\n"
         "  const t0 = ops.op_helper_now(); await get(); record(ops.op_helper_now() - t0);\n"
         "}\n";
}

std::string echo_script(const std::string& url, std::size_t size, int rounds) {
  return "const id = await ops.op_helper_ws_open('" + url +
         "', core.createCancelHandle());\n"
         "const bytes = new Uint8Array(" +
         std::to_string(size) +
         ").fill(7);\n"
         "const trip = async () => {\n"
         "  await ops.op_helper_ws_send_binary(id, bytes);\n"
         "  const e = await ops.op_helper_ws_recv(id);\n"
         "  if (e.kind !== 'binary' || e.data.length !== bytes.length) throw new Error(e.kind);\n"
         "};\n"
         "for (let i = 0; i < 50; ++i) await trip();\n"
         "for (let i = 0; i < " +
         std::to_string(rounds) +
         "; ++i) {\n"
         "  const t0 = ops.op_helper_now(); await trip(); record(ops.op_helper_now() - t0);\n"
         "}\n"
         "core.tryClose(id);\n";
}

void row(const char* name, const Stats& ours, const char* reference, const Stats& theirs) {
  std::printf(
      "%-34s helper mean %8.3f  p50 %8.3f  p99 %8.3f ms | %-8s mean %8.3f  p50 %8.3f  p99 %8.3f ms "
      "| ratio of means %.2fx\n",
      name, ours.mean, ours.p50, ours.p99, reference, theirs.mean, theirs.p50, theirs.p99,
      theirs.mean > 0 ? ours.mean / theirs.mean : 0.0);
}

}  // namespace

int main() {
  // The program trusts the system's store; the benchmark's CA comes in the way a release run
  // would read it.
  ::setenv("SSL_CERT_FILE", (kCerts + "/ca.pem").c_str(), 1);
  const std::string body(kBody, 'x');
  tg::testing::WsServerOptions options;
  options.cert = kCerts + "/leaf.pem";
  options.key = kCerts + "/leaf.key";
  options.http = [&](WsPeer& peer) {
    const bool close = peer.target().find("close") != std::string::npos;
    peer.write_raw("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                   std::to_string(kBody) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n");
    peer.write_raw(body);
    if (close) peer.drop();
  };
  LoopbackWsServer server(options, [](WsPeer& peer) {
    WsFrame frame;
    while (peer.read_message(frame) && frame.opcode != tg::testing::ws_opcode::close) {
      peer.write_frame(frame.opcode, frame.payload);
    }
  });
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string socket = "wss://127.0.0.1:" + std::to_string(server.port()) + "/echo";

  std::printf("one loopback TLS server on port %u; times per fetch or per round trip\n",
              server.port());
  for (const auto& [name, path] : {std::pair{"10 MiB x 20, new connection each", "/big?close"},
                                   std::pair{"10 MiB x 20, reused connection", "/big"}}) {
    std::vector<std::string> curl = {"curl",       "-s",        "--cacert", kCerts + "/ca.pem",
                                     "-o",         "/dev/null", "-w",       "%{time_total}\\n",
                                     origin + path};
    // Warmed like the helper: one transfer before the measured ones, in the same process.
    for (int i = 0; i < kFetches; ++i) {
      curl.push_back("-o");
      curl.push_back("/dev/null");
      curl.push_back(origin + path);
    }
    // Taking turns, so that a change in the machine's load falls on both sides alike.
    std::vector<double> ours, theirs;
    for (int turn = 0; turn < kTurns; ++turn) {
      auto helper = helper_samples(server.port(), fetch_script(origin + path));
      ours.insert(ours.end(), helper.begin(), helper.end());
      auto reference = numbers_of(run_output(curl), 1000.0);
      if (!reference.empty()) reference.erase(reference.begin());
      theirs.insert(theirs.end(), reference.begin(), reference.end());
    }
    row(name, stats_of(ours), "curl", stats_of(theirs));
  }
  for (const auto& [name, size, rounds] :
       {std::tuple{"WebSocket echo, 32 B", std::size_t{32}, 2000},
        std::tuple{"WebSocket echo, 64 KiB", std::size_t{64} << 10, 500}}) {
    const Stats ours = stats_of(helper_samples(server.port(), echo_script(socket, size, rounds)));
    auto theirs = numbers_of(run_output({"node", TG_WS_CLIENT, socket, kCerts + "/ca.pem",
                                         std::to_string(size), std::to_string(rounds)}));
    row(name, ours, "node ws", stats_of(theirs));
  }
  return 0;
}
