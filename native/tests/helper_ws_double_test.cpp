// The helper's socket against the loopback service double run as a process, over the plain
// loopback road a developer build takes: a ticket asked with the held session, the socket
// opened with it, a heartbeat answered, the ticket refused a second time, a close answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "helper_test_ops.h"

// Starts the service double under node, reads the origins it prints, and points a network record
// at them so that one script can take the whole road from ticket to close. DoubleProcess owns the
// child: its constructor spawns it and waits for the first line, its destructor ends it and
// collects it. The test must see started() before it asks for the port, and the session and shelf
// it uses have to be the ones given on the child's command line. The child inherits this process's
// environment through environ.
extern char** environ;

namespace {

using tg::helper::testing::run_module;

// Used on both sides, in the child's --shelf argument and in the script's x-shelf-id header, which
// have to name the same shelf.
constexpr std::string_view kShelf = "0ABCDEFGHJKMN";

// The double as a child process: its origins from its first line; it ends when its standard
// input closes.
class DoubleProcess {
 public:
  // A constructor cannot return a failure, so each early exit leaves origins_ unset and started()
  // answers false.
  DoubleProcess() {
    // In each pair, [0] is the end to read from and [1] the end to write to: the child reads in[0]
    // as its standard input and writes out[1] as its standard output.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's end of its own input. With a copy of in[1] still open
    // in the child, its standard input would never reach the end, and the destructor would wait
    // for ever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string shelf = std::string(kShelf) + ":u1:owner";
    // Port 0 leaves the choice of a free port to the system, which is why the origins are read
    // back from the child's output. The session S1 belongs to u1, the same user that the shelf
    // argument names as owner.
    std::vector<std::string> argv = {"node", TG_SERVICE_DOUBLE, "--port", "0",       "--app",
                                     "test", "--session",       "S1=u1",  "--shelf", shelf};
    // posix_spawnp takes an array of pointers ended by a null. They point into the strings of
    // argv, so argv must stay alive and unchanged until the call is done.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Returns an error number, 0 for success, and looks node up through PATH.
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
    // The parent then closes its copies of the child's ends. If out[1] stayed open here, the read
    // below would never see the end of the output when the child dies before printing its line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the object's whole life, since closing it is the signal for the child to end.
    input_ = in[1];
    if (spawned != 0) {
      // After a failed spawn the pid's value is not to be relied on; -1 keeps the destructor from
      // waiting for a process that does not exist.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // With exceptions turned off, an empty or broken line gives a discarded value, which is not an
    // object, so origins_ stays null.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed["api"].is_string()) origins_ = parsed;
  }
  // The input has to be closed before the wait: the child ends on that close, and waitpid in the
  // other order would block for good.
  ~DoubleProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] bool started() const { return origins_.is_object(); }
  // The API's port, from "http://127.0.0.1:PORT".
  [[nodiscard]] std::uint16_t port() const {
    const std::string api = origins_["api"];
    return static_cast<std::uint16_t>(std::stoi(api.substr(api.rfind(':') + 1)));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  nlohmann::json origins_;
};

TEST(WebSocketWithTheServiceDouble, ATicketOpensOneSocketThatAnswersHeartbeats) {
  DoubleProcess double_process;
  // An ASSERT, because port() throws when there are no origins.
  ASSERT_TRUE(double_process.started())
      << "the service double did not start (node, " TG_SERVICE_DOUBLE ")";
  const std::string port = std::to_string(double_process.port());
  // The record a developer build makes for a loopback service: plain http and ws.
  tg::net::Net net = tg::net::net_from_hosts();
  net.api = {"http", "127.0.0.1", double_process.port()};
  net.ws = {"ws", "127.0.0.1", double_process.port()};
  // The script reaches only the API and the socket; these two origins just fill the record.
  net.files = {"http", "127.0.0.1", 1};
  net.uploads = {{"http", "127.0.0.1", 2}};
  // The session the child was told of with --session; the ticket request depends on it.
  net.keep_session("S1");
  const std::string api = "http://127.0.0.1:" + port;
  const std::string ws = "ws://127.0.0.1:" + port;
  // The script's open answers with a resource id on success and with the error's message on
  // failure, so "number" on the first line means the socket opened. The heartbeat loop passes over
  // frames of other kinds, and the last loop passes over anything still coming before the close.
  // Each wait is on an event, not on a timer.
  auto outcome = run_module(
      "const ticket = async () => {\n"
      "  const h = core.createCancelHandle();\n"
      "  const a = await ops.op_helper_fetch({ method: 'GET', url: '" +
          api + "/api/shelf/socket?device=dev1', headers: [['x-shelf-id', '" + std::string(kShelf) +
          "']], hasBody: false }, new Uint8Array(0), h);\n"
          "  core.tryClose(h);\n"
          "  return JSON.parse(core.decode(a.body)).ticket;\n"
          "};\n"
          "const open = async (t) => {\n"
          "  const h = core.createCancelHandle();\n"
          "  try { return await ops.op_helper_ws_open('" +
          ws +
          "/?token=' + encodeURIComponent(t), h); }\n"
          "  catch (e) { return e.message; }\n"
          "  finally { core.tryClose(h); }\n"
          "};\n"
          "const t = await ticket();\n"
          "const id = await open(t);\n"
          "record(typeof id);\n"
          "await ops.op_helper_ws_send(id, JSON.stringify({ t: 'hb', seq: 0, tk: t }));\n"
          "for (;;) {\n"
          "  const e = await ops.op_helper_ws_recv(id);\n"
          "  const frame = JSON.parse(e.data);\n"
          "  if (frame.t !== 'hb') continue;\n"
          "  record('hb ' + frame.seq + ' ' + frame.w + ' ' + typeof frame.at);\n"
          "  break;\n"
          "}\n"
          "record(await open(t));\n"
          "await ops.op_helper_ws_close(id, 1000, 'done');\n"
          "for (;;) {\n"
          "  const e = await ops.op_helper_ws_recv(id);\n"
          "  if (e.kind === 'close') { record('close ' + e.code + ' ' + e.reason); break; }\n"
          "}\n"
          "core.tryClose(id);\n",
      {}, std::move(net));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // The heartbeat's "at" differs from run to run, so only its type is compared. The second open
  // uses the same ticket while the first socket is still open, and is refused with 401 in the
  // handshake.
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{
                "number", "hb 0 0 number",
                "WebSocket: the socket was refused: The WebSocket handshake was declined by the "
                "remote peer (HTTP 401 Unauthorized)",
                "close 1000 done"}));
}

}  // namespace
