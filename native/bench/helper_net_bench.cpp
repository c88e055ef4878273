// The helper's network beside the usual tools, on loopback:
// - a 10 MiB body fetched 20 times in one process, beside curl doing the same (curl's own time
//   per transfer), from two servers: the tests' own TLS server (a new connection each time, and
//   one reused connection) and `openssl s_server -HTTP` (a new connection each time: it serves
//   one request a connection). Each is fetched through the operation alone, and through the
//   network script's fetch() taking the body with arrayBuffer(), as the engine does;
//   The first row is the process's first run: its first 64 MiB or so of long answers land in
//   fresh memory, a page fault per 4 KiB, until V8 collects the buffers scripts let go of and
//   the pool hands them out again; the rows after it are a helper that has run a while.
// - WebSocket echo round trips of 32 B and 64 KiB, beside a Node client of the `ws` package on
//   the same echo server (mean, p50 and p99).
// Built with the benchmarks and run by hand (it needs curl, openssl and node with `ws`); the test
// command does not run it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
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

// The same through the network script, as the engine fetches: fetch() and arrayBuffer().
std::string response_script(const std::string& url) {
  return "const get = async () => {\n"
         "  const r = await fetch('" +
         url +
         "');\n"
         "  const b = await r.arrayBuffer();\n"
         "  if (b.byteLength !== " +
         std::to_string(kBody) +
         ") throw new Error('short body');\n"
         "};\n"
         "await get();\n"
         "for (let i = 0; i < " +
         std::to_string(kFetches) +
         "; ++i) {\n"
         "  const t0 = ops.op_helper_now(); await get(); record(ops.op_helper_now() - t0);\n"
         "}\n";
}

// `openssl s_server -HTTP` over a folder holding one whole answer (head and 10 MiB body) as a
// file; the port is the one it tells on its first line. Ended with the benchmark.
class OpensslServer {
 public:
  explicit OpensslServer(const std::string& body) {
    char pattern[] = "/tmp/tg-net-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    std::ofstream(folder_ / "big", std::ios::binary)
        << "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        << body.size() << "\r\n\r\n"
        << body;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    std::vector<std::string> argv = {
        "openssl", "s_server",           "-HTTP", "-accept",           "127.0.0.1:0",
        "-cert",   kCerts + "/leaf.pem", "-key",  kCerts + "/leaf.key"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const bool spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (!spawned) {
      ::close(out[0]);
      pid_ = 0;
      return;
    }
    // Its output is read to the end, so that it never blocks on a full pipe.
    reader_ = std::thread([this, fd = out[0]] {
      std::string seen;
      char chunk[512];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        std::lock_guard lock(mutex_);
        if (port_ != 0) continue;
        seen.append(chunk, static_cast<std::size_t>(n));
        const auto at = seen.find("ACCEPT 127.0.0.1:");
        const auto end = at == std::string::npos ? at : seen.find('\n', at);
        if (end != std::string::npos) {
          port_ = static_cast<std::uint16_t>(std::stoi(seen.substr(at + 17, end - at - 17)));
          told_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      ended_ = true;
      told_.notify_all();
    });
  }
  ~OpensslServer() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  // The port, once told; 0 when the server could not start.
  std::uint16_t port() {
    std::unique_lock lock(mutex_);
    told_.wait(lock, [this] { return port_ != 0 || ended_ || pid_ == 0; });
    return port_;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable told_;
  std::uint16_t port_ = 0;
  bool ended_ = false;
};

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

void row_line(const char* name, const Stats& ours, const char* reference, const Stats& theirs) {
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

  OpensslServer reference(body);
  const std::string openssl_origin = "https://127.0.0.1:" + std::to_string(reference.port());
  std::printf(
      "the tests' TLS server on port %u, openssl s_server on port %u; times per fetch or per "
      "round trip\n",
      server.port(), reference.port());
  struct Row {
    const char* name;
    std::string url;
    bool response;  // through fetch() and arrayBuffer(), else the operation alone
  };
  const std::vector<Row> rows = {
      {"10 MiB x 20, first run (cold memory)", origin + "/big", false},
      {"10 MiB x 20, new connection each", origin + "/big?close", false},
      {"  fetch() + arrayBuffer()", origin + "/big?close", true},
      {"10 MiB x 20, reused connection", origin + "/big", false},
      {"  fetch() + arrayBuffer()", origin + "/big", true},
      {"s_server: 10 MiB x 20, new each", openssl_origin + "/big", false},
      {"  fetch() + arrayBuffer()", openssl_origin + "/big", true},
  };
  for (const auto& row : rows) {
    if (row.url.starts_with(openssl_origin) && reference.port() == 0) {
      std::printf("%-34s openssl s_server did not start\n", row.name);
      continue;
    }
    std::vector<std::string> curl = {"curl", "-s",        "--cacert", kCerts + "/ca.pem",
                                     "-o",   "/dev/null", "-w",       "%{time_total}\\n",
                                     row.url};
    // Warmed like the helper: one transfer before the measured ones, in the same process.
    for (int i = 0; i < kFetches; ++i) {
      curl.push_back("-o");
      curl.push_back("/dev/null");
      curl.push_back(row.url);
    }
    const std::string script = row.response ? response_script(row.url) : fetch_script(row.url);
    const std::uint16_t port =
        row.url.starts_with(openssl_origin) ? reference.port() : server.port();
    // Taking turns, so that a change in the machine's load falls on both sides alike.
    std::vector<double> ours, theirs;
    const int turns = &row == &rows.front() ? 1 : kTurns;
    for (int turn = 0; turn < turns; ++turn) {
      auto helper = helper_samples(port, script);
      ours.insert(ours.end(), helper.begin(), helper.end());
      auto reference_times = numbers_of(run_output(curl), 1000.0);
      if (!reference_times.empty()) reference_times.erase(reference_times.begin());
      theirs.insert(theirs.end(), reference_times.begin(), reference_times.end());
    }
    row_line(row.name, stats_of(ours), "curl", stats_of(theirs));
  }
  for (const auto& [name, size, rounds] :
       {std::tuple{"WebSocket echo, 32 B", std::size_t{32}, 2000},
        std::tuple{"WebSocket echo, 64 KiB", std::size_t{64} << 10, 500}}) {
    const Stats ours = stats_of(helper_samples(server.port(), echo_script(socket, size, rounds)));
    auto theirs = numbers_of(run_output({"node", TG_WS_CLIENT, socket, kCerts + "/ca.pem",
                                         std::to_string(size), std::to_string(rounds)}));
    row_line(name, ours, "node ws", stats_of(theirs));
  }
  return 0;
}
