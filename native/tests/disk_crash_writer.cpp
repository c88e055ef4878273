// The crash test's writer: runs the bundled writer script on the file named by its one argument;
// its one operation writes each line straight to standard output (fd 1), unbuffered, so that a
// line is in the pipe before the script goes on.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view disk_crash_writer_script() noexcept;
}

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
  if (argc != 2) {
    std::fprintf(stderr, "usage: disk_crash_writer <file>\n");
    return 2;
  }
  using namespace tg::helper;
  const std::string code = "const TEST_FILE = " + testing::json_text(argv[1]) + ";\n" +
                           std::string(testing::disk_crash_writer_script());
  Extension extension;
  extension.name = "tg_helper_caller";
  extension.ops = {{"op_test_tell", OpKind::sync, false, &tell_op, nullptr}};
  extension.state = [](OpState&) {};
  ScriptRun run{"writer.js", code, std::move(extension), std::nullopt};
  auto outcome = run_helper_script(std::move(run));
  if (!outcome.ok()) std::fprintf(stderr, "%s\n", outcome.error().c_str());
  return outcome.ok() ? 0 : 1;
}
