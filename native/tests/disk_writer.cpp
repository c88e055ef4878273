// The writers of the disk tests, each a process of its own: "crash <file>" runs the crash test's
// writer, "pair <file> <tag> <count>" one of the two writers at once, "open <file>" a writer that
// opens the disk while the file is busy, "engine <file> <round>" the device engine's writer. Their
// one operation writes each line straight to standard output (fd 1), unbuffered, so that a line is
// in the pipe before the script goes on.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view disk_crash_writer_script() noexcept;
std::string_view disk_pair_writer_script() noexcept;
std::string_view disk_open_writer_script() noexcept;
std::string_view engine_kill_writer_script() noexcept;
}  // namespace tg::helper::testing

namespace {

void tell_op(tg::helper::OpScope& call) {
  std::string line = tg::helper::utf8_of(call.isolate(), call.arg(0)) + "\n";
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t wrote = ::write(1, at, left);
    if (wrote <= 0) return;
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tg::helper;
  const std::string mode = argc > 1 ? argv[1] : "";
  std::string code;
  if (mode == "crash" && argc == 3) {
    code = "const TEST_FILE = " + testing::json_text(argv[2]) + ";\n" +
           std::string(testing::disk_crash_writer_script());
  } else if (mode == "pair" && argc == 5) {
    code = "const TEST_FILE = " + testing::json_text(argv[2]) +
           ", TEST_TAG = " + testing::json_text(argv[3]) +
           ", TEST_COUNT = " + std::to_string(std::stoi(argv[4])) + ";\n" +
           std::string(testing::disk_pair_writer_script());
  } else if (mode == "engine" && argc == 4) {
    code = "const TEST_FILE = " + testing::json_text(argv[2]) +
           ", TEST_ROUND = " + std::to_string(std::stoi(argv[3])) + ";\n" +
           std::string(testing::engine_kill_writer_script());
  } else if (mode == "open" && argc == 3) {
    code = "const TEST_FILE = " + testing::json_text(argv[2]) + ";\n" +
           std::string(testing::disk_open_writer_script());
  } else {
    std::fprintf(stderr,
                 "usage: disk_writer crash <file> | pair <file> <tag> <count> | open <file> | "
                 "engine <file> <round>\n");
    return 2;
  }
  Extension extension;
  extension.name = "tg_helper_caller";
  extension.ops = {{"op_test_tell", OpKind::sync, false, &tell_op, nullptr}};
  extension.state = [](OpState&) {};
  ScriptRun run{"writer.js", code, std::move(extension), std::nullopt};
  auto outcome = run_helper_script(std::move(run));
  if (!outcome.ok()) std::fprintf(stderr, "%s\n", outcome.error().c_str());
  return outcome.ok() ? 0 : 1;
}
