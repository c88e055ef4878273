#include "cloudfiles/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace tg::cloudfiles {
namespace {

constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The thread group named in a status file.
std::optional<std::uint32_t> thread_group(std::string_view status) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with("Tgid:")) {
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      const auto value = number(line);
      if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(*value);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Field `index` (counted from 1, as proc(5) does) of a stat line. The command name (field 2)
// may hold blanks and parentheses, so fields are counted from its last ')'.
std::optional<std::uint64_t> stat_field(std::string_view stat, int index) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || index < 3) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = rest.find(' ');
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == index) {
      std::string_view text = rest.substr(0, end);
      // Field 3 is a letter; every other one asked for here is a number (possibly negative).
      if (!text.empty() && text.front() == '-') return std::nullopt;
      return number(text);
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::string> read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<ProcessInfo> process_info_of(std::uint32_t tid, const ProcReader& read) {
  if (tid == 0) return std::nullopt;
  ProcessInfo info;
  info.pid = tid;
  // A thread that is gone leaves its id as the best name of the process, and no session.
  if (const auto status = read("/proc/" + std::to_string(tid) + "/status")) {
    if (const auto group = thread_group(*status)) info.pid = *group;
  }
  const auto stat = read("/proc/" + std::to_string(info.pid) + "/stat");
  if (!stat) return info;
  const auto flags = stat_field(*stat, 9);
  if (flags && (*flags & kKernelThreadFlag) != 0) {
    info.session = 0;
    return info;
  }
  const auto session = stat_field(*stat, 6);
  if (session && *session != 0 && *session <= 0xFFFFFFFFu) {
    info.session = static_cast<std::uint32_t>(*session);
  }
  return info;
}

std::optional<ProcessInfo> process_info_of(std::uint32_t tid) {
  return process_info_of(tid, read_proc);
}

}  // namespace tg::cloudfiles
