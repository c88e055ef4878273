#include "cloudfiles/filter.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tg::cloudfiles {
namespace {

std::string trimmed_root(std::string_view root) {
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::atomic<std::uint64_t> g_next_connection{1};

// A connection with no mount: the provider works on the backing folder, and no program's
// request reaches it, so there is never a fetch or an operation to answer.
class UnmountedConnection final : public FilterConnection {
 public:
  UnmountedConnection(SyncRoots::Connection lock, int root_fd, std::string why)
      : lock_(std::make_unique<SyncRoots::Connection>(std::move(lock))),
        root_fd_(root_fd),
        why_(std::move(why)),
        key_(g_next_connection.fetch_add(1)) {}
  ~UnmountedConnection() override {
    disconnect();
    ::close(root_fd_);
  }

  std::uint64_t connection_key() const noexcept override { return key_; }
  CfResult<void> transfer(const RequestKeys&, std::uint64_t, std::span<const std::byte>) override {
    return os_error(closed() ? ENOTCONN : ECANCELED);
  }
  void fail(const RequestKeys&, std::uint32_t) override {}
  void report_progress(const RequestKeys&, std::uint64_t, std::uint64_t) override {}
  void ack_delete(const RequestKeys&, std::uint32_t) override {}
  void ack_rename(const RequestKeys&, std::uint32_t) override {}
  void ack_dehydrate(const RequestKeys&, std::uint32_t, std::string_view) override {}
  void changed_entry(std::string_view) override {}
  void changed_file(std::string_view) override {}
  int root_fd() const noexcept override { return root_fd_; }
  bool mounted() const noexcept override { return false; }
  std::string why_not_mounted() const override { return why_; }
  void disconnect() noexcept override {
    std::lock_guard lock(mutex_);
    lock_.reset();
  }

 private:
  bool closed() {
    std::lock_guard lock(mutex_);
    return !lock_;
  }
  std::mutex mutex_;
  std::unique_ptr<SyncRoots::Connection> lock_;
  int root_fd_;  // kept open until the object goes, so the provider's descriptors stay valid
  std::string why_;
  std::uint64_t key_;

 public:
  UnmountedConnection(const UnmountedConnection&) = delete;
  UnmountedConnection& operator=(const UnmountedConnection&) = delete;
};

}  // namespace

int errno_for_status(std::uint32_t status) noexcept {
  switch (status) {
    case kStatusSuccess:
      return 0;
    case kStatusCloudFileNetworkUnavailable:
      return ENETUNREACH;
    case kStatusCloudFileAccessDenied:
    case kStatusAccessDenied:
      return EACCES;
    default:
      return EIO;
  }
}

CfResult<bool> detach_dead_mount(std::string_view root_view) {
  const std::string root = trimmed_root(root_view);
  // Only a mount of ours at exactly this point, and only when it no longer answers.
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return os_error(errno ? errno : EIO);
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, point;
    fields >> id >> parent >> devno >> source_root >> point;
    // Mount points escape blanks and a few bytes as octal.
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const int value =
            (point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0');
        unescaped.push_back(static_cast<char>(value));
        i += 3;
      } else {
        unescaped.push_back(point[i]);
      }
    }
    if (unescaped != root) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    if (type == "fuse.tesselgrove") ours = true;
  }
  if (!ours) return false;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 || errno != ENOTCONN) return false;
  if (::umount2(root.c_str(), MNT_DETACH) != 0) return os_error(errno);
  return true;
}

CfResult<std::shared_ptr<FilterConnection>> connect_filter(std::string_view root_view,
                                                           FilterCallbacks callbacks,
                                                           FilterOptions options) {
  (void)callbacks;
  const std::string root = trimmed_root(root_view);
  if (root.empty() || root.front() != '/') return os_error(EINVAL);
  Places places;
  if (options.places) {
    places = *options.places;
  } else {
    auto found = default_places();
    if (!found) return os_error(ENOENT);
    places = std::move(found.value());
  }
  auto lock = SyncRoots(places).connect(root);
  if (!lock) return lock.error();
  (void)detach_dead_mount(root);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return std::shared_ptr<FilterConnection>(std::make_shared<UnmountedConnection>(
      std::move(lock.value()), fd,
      options.mount ? "this build has no mount yet" : "the connection was asked not to mount"));
}

}  // namespace tg::cloudfiles
