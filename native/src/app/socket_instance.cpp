#include "app/socket_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

namespace tg::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxArgs = 4096;
constexpr std::size_t kMaxBytes = 1u << 20;
constexpr int kReadTimeoutMs = 2000;     // a peer that stalls holds the event loop no longer
constexpr int kAnswerTimeoutMs = 25000;  // the running instance may still be building windows

std::string errno_text(int code) {
  return std::generic_category().message(code);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads exactly `size` bytes, each wait bounded by `timeout_ms`.
bool read_exact(int fd, void* into, std::size_t size, int timeout_ms) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, timeout_ms) <= 0) return false;
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void put_text(std::string& out, const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += text;
}

// Count, then each argument and the working folder as a length and its bytes.
bool read_start(int fd, SecondStart& start) {
  std::uint32_t count = 0;
  if (!read_exact(fd, &count, sizeof count, kReadTimeoutMs) || count > kMaxArgs) return false;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i <= count; ++i) {
    std::uint32_t size = 0;
    if (!read_exact(fd, &size, sizeof size, kReadTimeoutMs)) return false;
    total += size;
    if (total > kMaxBytes) return false;
    std::string text(size, '\0');
    if (!read_exact(fd, text.data(), size, kReadTimeoutMs)) return false;
    if (i < count) {
      start.args.push_back(std::move(text));
    } else {
      start.cwd = std::move(text);
    }
  }
  return true;
}

struct Paths {
  std::string folder, lock, socket;
};

Result<Paths> private_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return Error{"no private runtime folder ($XDG_RUNTIME_DIR)"};
  Paths paths;
  paths.folder = std::string(runtime) + "/tesselgrove";
  paths.lock = paths.folder + "/instance.lock";
  paths.socket = paths.folder + "/instance.sock";
  if (paths.socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error{"the runtime folder's path is too long for a socket"};
  }
  if (::mkdir(paths.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{"could not create " + paths.folder + ": " + errno_text(errno)};
  }
  struct stat info {};
  if (::lstat(paths.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return Error{paths.folder + " is not a private folder of this user"};
  }
  return paths;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

class SocketInstance final : public SingleInstance {
 public:
  SocketInstance(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {
    source_ = g_unix_fd_add(listener_.get(), G_IO_IN, &SocketInstance::on_ready, this);
  }
  ~SocketInstance() override { g_source_remove(source_); }

  void on_second_start(std::function<void(SecondStart)> handler) override {
    handler_ = std::move(handler);
    while (!pending_.empty()) {
      SecondStart start = std::move(pending_.front());
      pending_.pop_front();
      handler_(std::move(start));
    }
  }

 private:
  static gboolean on_ready(gint, GIOCondition, gpointer self) {
    static_cast<SocketInstance*>(self)->take_one();
    return G_SOURCE_CONTINUE;
  }

  void take_one() {
    Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) return;
    // Only this user's own starts are taken.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
      return;
    }
    SecondStart start;
    if (!read_start(peer.get(), start)) return;
    (void)write_all(peer.get(), "1");
    if (handler_) {
      handler_(std::move(start));
    } else {
      pending_.push_back(std::move(start));
    }
  }

  Fd lock_;  // held for the life of the process
  Fd listener_;
  guint source_ = 0;
  std::function<void(SecondStart)> handler_;
  std::deque<SecondStart> pending_;
};

Result<std::unique_ptr<SingleInstance>> listen_on(const Paths& paths, Fd lock) {
  // The lock is ours: any socket file left there belongs to an instance that has ended.
  ::unlink(paths.socket.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return Error{"could not open the instance socket: " + errno_text(errno)};
  const sockaddr_un address = address_of(paths.socket);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return Error{"could not listen on " + paths.socket + ": " + errno_text(errno)};
  }
  return std::unique_ptr<SingleInstance>(
      std::make_unique<SocketInstance>(std::move(lock), std::move(listener)));
}

// True when the running instance took the message and answered.
bool hand_over(const Paths& paths, const std::string& message) {
  Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (peer.get() < 0) return false;
  const sockaddr_un address = address_of(paths.socket);
  if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  char answer = 0;
  return write_all(peer.get(), message) && read_exact(peer.get(), &answer, 1, kAnswerTimeoutMs);
}

}  // namespace

Result<Claim> claim_by_socket(int argc, char** argv) {
  auto paths = private_folder();
  if (!paths) return Error{paths.error()};
  std::string message;
  const auto count = static_cast<std::uint32_t>(argc);
  message.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (int i = 0; i < argc; ++i) put_text(message, argv[i]);
  char* cwd = ::getcwd(nullptr, 0);
  put_text(message, cwd ? cwd : "");
  std::free(cwd);

  // Either this start takes the lock, or the holder answers on its socket; while the holder
  // is still binding it, or has just ended, try both again for a while.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    Fd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return Error{"could not open " + paths->lock + ": " + errno_text(errno)};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto guard = listen_on(*paths, std::move(lock));
      if (!guard) return Error{guard.error()};
      Claim claim;
      claim.guard = std::move(guard).value();
      return claim;
    }
    if (errno != EWOULDBLOCK)
      return Error{"could not lock " + paths->lock + ": " + errno_text(errno)};
    if (hand_over(*paths, message)) {
      Claim claim;
      claim.handed_over = true;
      return claim;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error{"the running instance did not take this start"};
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace tg::shell
