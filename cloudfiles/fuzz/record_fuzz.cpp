// The placeholder record as any program of the person's may have written it: the input is a
// list of attribute names after "user.tg." (one a line), set on a scratch file and read back
// through the record reader, as the filter reads a file it is asked about. The ranges codec is
// also checked on its own: ranges that decode encode back to a text that decodes the same.

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloudfiles/record.h"

namespace {

struct Scratch {
  Scratch() {
    // Beside the build rather than in /tmp: tmpfs may refuse user attributes.
    path = std::filesystem::current_path() / ("tg-record-fuzz-" + std::to_string(::getpid()));
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
  }
  ~Scratch() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void clear() const {
    char names[65536];
    const ssize_t length = ::flistxattr(fd, names, sizeof names);
    for (ssize_t at = 0; at < length;) {
      const std::string name(names + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      (void)::fremovexattr(fd, name.c_str());
    }
  }
  std::filesystem::path path;
  int fd = -1;
};

void check_ranges(std::string_view text) {
  auto ranges = tg::cloudfiles::decode_ranges(text);
  if (!ranges) return;
  const std::string encoded = tg::cloudfiles::encode_ranges(*ranges, std::size_t{1} << 20);
  auto again = tg::cloudfiles::decode_ranges(encoded);
  if (!again || *again != *ranges) {
    std::fprintf(stderr, "ranges do not survive encoding: \"%s\"\n", encoded.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_ranges(text);
  scratch.clear();
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.find('\0') != std::string_view::npos) continue;
    const std::string name = "user.tg." + std::string(line);
    (void)::fsetxattr(scratch.fd, name.c_str(), "", 0, 0);
  }
  (void)tg::cloudfiles::read_record(scratch.fd);
  return 0;
}
