#include "app/main_entry.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/graphical.h"
#include "base/utf8.h"
#include "helper/net/gates.h"
#include "helper/net/net.h"
#include "helper/selftest/runners.h"
#include "mirror_shell/registration.h"

namespace tg {
namespace {

constexpr std::string_view kSelftestFlag = "--helper-selftest";
constexpr std::string_view kSelftestSyncFlag = "--helper-selftest-sync";
constexpr std::string_view kUnregisterFlag = "--unregister-mirror";
constexpr const char* kSessionVar = "TG_HELPER_SELFTEST_SESSION";
constexpr const char* kShelfVar = "TG_HELPER_SELFTEST_SHELF";

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
}

// The argument list without the program path, each entry as raw bytes.
std::span<char*> arguments_after_program(int argc, char** argv) {
  if (argc <= 1) return {};
  return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

// Index of the first entry that is exactly `flag`, byte for byte.
std::optional<std::size_t> find_flag(std::span<char*> args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::string_view(args[i]) == flag) return i;
  }
  return std::nullopt;
}

[[noreturn]] void run_offline_selftest(std::span<char*> args, std::size_t flag_at) {
  if (flag_at + 1 >= args.size()) {
    write_line(stderr, "usage: TesselGrove " + std::string(kSelftestFlag) + " <dir>");
    finish(2);
  }
  auto outcome = helper::run_selftest(std::filesystem::path(args[flag_at + 1]));
  if (outcome) {
    write_line(stdout, "helper selftest passed: " + *outcome);
    finish(0);
  }
  write_line(stderr, outcome.error());
  finish(1);
}

[[noreturn]] void run_service_selftest(std::span<char*> args, std::size_t flag_at) {
  if (flag_at + 2 >= args.size()) exit_with_usage();
  const std::filesystem::path folder(args[flag_at + 1]);
  const std::string_view api_base(args[flag_at + 2]);

  // Take both before checking either, so no process started later inherits them.
  auto session = helper::take_env_var(kSessionVar);
  auto shelf = helper::take_env_var(kShelfVar);
  if (!session || !shelf) exit_with_usage();
  if (!is_valid_utf8(api_base)) exit_with_usage();

  auto net = net::net_for_api_base(api_base);
  if (!net) {
    write_line(stderr, net.error());
    finish(2);
  }
  auto signed_in = net::net_with_session(std::move(net).value(), *session);
  net::cleanse(*session);  // the record holds the one copy now
  if (!signed_in) {
    write_line(stderr, signed_in.error());
    finish(2);
  }
  auto outcome = helper::run_selftest_sync(folder, std::move(signed_in).value(), *shelf, nullptr);
  if (outcome) {
    write_line(stdout, "helper selftest-sync passed: " + *outcome);
    finish(0);
  }
  write_line(stderr, outcome.error());
  finish(1);
}

}  // namespace

void exit_with_usage() {
  write_line(stderr, std::string("usage: ") + kSessionVar + "=<session id> " + kShelfVar +
                         "=<shelf id> TesselGrove " + std::string(kSelftestSyncFlag) +
                         " <dir> <apiBase>");
  finish(2);
}

int main_entry(int argc, char** argv) {
  return main_entry(argc, argv, run_graphical_module);
}

int main_entry(int argc, char** argv, int (*graphical)(int, char**)) {
  // The three passes run in this fixed order whatever the flags' positions: the offline
  // self-test wins over the service self-test, which wins over the registration removal.
  const auto args = arguments_after_program(argc, argv);
  if (auto at = find_flag(args, kSelftestFlag)) run_offline_selftest(args, *at);
  if (auto at = find_flag(args, kSelftestSyncFlag)) run_service_selftest(args, *at);

  // The third pass looks at every entry, the program path included. An entry that is not
  // valid UTF-8 can never equal the flag, so comparing bytes is the same as comparing texts.
  const std::span<char*> all(argv, static_cast<std::size_t>(argc > 0 ? argc : 0));
  if (find_flag(all, kUnregisterFlag)) {
    auto& registration = mirror_shell::system_mirror_provider();
    // Without a home folder there is no root to look at: the mode cannot say the registration
    // is gone, so it does not claim success.
    auto root = mirror_shell::mirror_root();
    finish(root ? mirror_shell::unregister_mirror(registration, *root) : 1);
  }
  return graphical(argc, argv);
}

}  // namespace tg
