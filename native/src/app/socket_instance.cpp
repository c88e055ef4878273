#include "app/socket_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "app/hand_over.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace tg::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kTaken = '1';
constexpr char kRefused = '0';
constexpr std::size_t kMaxReason = 512;

// Milliseconds left until `deadline`, at least 0, for poll.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads exactly `size` bytes before `deadline`. A readable `stop` descriptor ends the wait.
bool read_exact(int fd, void* into, std::size_t size, Clock::time_point deadline, int stop = -1) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(waits, stop >= 0 ? 2 : 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || waits[1].revents != 0) return false;
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one hand-over, within the read wait; a readable `stop` ends it.
std::string read_start(int fd, SecondStart& start, int stop) {
  const auto deadline = Clock::now() + kHandOverReadWait;
  return read_hand_over(
      [&](void* into, std::size_t size) { return read_exact(fd, into, size, deadline, stop); },
      start);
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
    return Error{"could not create " + paths.folder + ": " + sys_error_text(errno)};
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

// What the interface thread keeps: the handler, and the starts that came before it was set.
// Shared with each delivery still queued on the main loop, so a delivery never outlives it.
struct Receiver {
  std::function<void(SecondStart)> handler;
  std::deque<SecondStart> pending;
};

struct Delivery {
  std::shared_ptr<Receiver> receiver;
  SecondStart start;
};

// The holder's side. A thread of its own accepts and reads each hand-over whole (bounded in
// time and size), answers it, and posts the start to the interface thread's main loop: a peer
// that sends slowly never holds the window.
class SocketInstance final : public SingleInstance {
 public:
  SocketInstance(UniqueFd lock, UniqueFd listener, UniqueFd stop_read, UniqueFd stop_write)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)),
        receiver_(std::make_shared<Receiver>()) {
    reader_ = std::thread([this] { serve(); });
  }
  ~SocketInstance() override {
    (void)stop_write_.close();  // the reader sees the pipe's end and returns
    reader_.join();
  }

  // UI thread.
  void on_second_start(std::function<void(SecondStart)> handler) override {
    receiver_->handler = std::move(handler);
    while (!receiver_->pending.empty()) {
      SecondStart start = std::move(receiver_->pending.front());
      receiver_->pending.pop_front();
      receiver_->handler(std::move(start));
    }
  }

 private:
  // The reader thread.
  void serve() {
    pthread_setname_np(pthread_self(), "instance-socket");
    for (;;) {
      pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      if (waits[0].revents != 0) take_one();
    }
  }

  void take_one() {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    // Only this user's own starts are taken.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
      return;
    }
    SecondStart start;
    if (std::string refused = read_start(peer.get(), start, stop_read_.get()); !refused.empty()) {
      (void)write_all(peer.get(), std::string(1, kRefused) + refused);
      return;
    }
    // A sender that gave up waiting has told its user the start ended: it is not acted on.
    if (!write_all(peer.get(), std::string_view(&kTaken, 1))) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* delivery = static_cast<Delivery*>(data);
          Receiver& receiver = *delivery->receiver;
          if (receiver.handler) {
            receiver.handler(std::move(delivery->start));
          } else {
            receiver.pending.push_back(std::move(delivery->start));
          }
          return G_SOURCE_REMOVE;
        },
        new Delivery{receiver_, std::move(start)},
        [](gpointer data) { delete static_cast<Delivery*>(data); });
  }

  UniqueFd lock_;  // held for the life of the process
  UniqueFd listener_;
  UniqueFd stop_read_, stop_write_;
  std::shared_ptr<Receiver> receiver_;  // touched on the interface thread only
  std::thread reader_;
};

Result<std::unique_ptr<SingleInstance>> listen_on(const Paths& paths, UniqueFd lock) {
  // The lock is ours: any socket file left there belongs to an instance that has ended.
  ::unlink(paths.socket.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return Error{"could not open the instance socket: " + sys_error_text(errno)};
  const sockaddr_un address = address_of(paths.socket);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return Error{"could not listen on " + paths.socket + ": " + sys_error_text(errno)};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return Error{"could not start the instance socket's reader: " + sys_error_text(errno)};
  }
  return std::unique_ptr<SingleInstance>(std::make_unique<SocketInstance>(
      std::move(lock), std::move(listener), UniqueFd(ends[0]), UniqueFd(ends[1])));
}

enum class Outcome { unreachable, taken, refused, unanswered };

// One try at handing `message` over before `deadline`; `reason` gets a refusal's text.
Outcome hand_over(const Paths& paths, const std::string& message, Clock::time_point deadline,
                  std::string& reason) {
  UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!peer) return Outcome::unreachable;
  const sockaddr_un address = address_of(paths.socket);
  if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Outcome::unreachable;
  }
  // A holder that is stopped takes nothing from the socket: the send must end by the deadline.
  const int ms = std::max(left_ms(deadline), 1);
  const timeval limit{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  char answer = 0;
  if (!write_all(peer.get(), message) || !read_exact(peer.get(), &answer, 1, deadline)) {
    return Outcome::unanswered;
  }
  if (answer == kTaken) return Outcome::taken;
  char text[kMaxReason];
  std::size_t got = 0;
  while (got < sizeof text && read_exact(peer.get(), text + got, 1, deadline)) ++got;
  reason.assign(text, got);
  return Outcome::refused;
}

}  // namespace

Result<Claim> claim_by_socket(int argc, char** argv, std::chrono::milliseconds wait) {
  auto paths = private_folder();
  if (!paths) return Error{paths.error()};
  char* cwd = ::getcwd(nullptr, 0);
  const std::string folder = cwd ? cwd : "";
  std::free(cwd);

  // Either this start takes the lock, or the holder answers on its socket; while the holder
  // is still binding it, or has just ended, try both again until the wait is over.
  const auto deadline = Clock::now() + wait;
  std::string message;
  for (;;) {
    UniqueFd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return Error{"could not open " + paths->lock + ": " + sys_error_text(errno)};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto guard = listen_on(*paths, std::move(lock));
      if (!guard) return Error{guard.error()};
      Claim claim;
      claim.guard = std::move(guard).value();
      return claim;
    }
    if (errno != EWOULDBLOCK) {
      return Error{"could not lock " + paths->lock + ": " + sys_error_text(errno)};
    }
    Claim claim;
    if (message.empty()) {
      if (auto fits = check_hand_over({argv, static_cast<std::size_t>(argc)}, folder); !fits) {
        claim.refused = fits.error();
        return claim;
      }
      message = hand_over_message({argv, static_cast<std::size_t>(argc)}, folder);
    }
    std::string reason;
    switch (hand_over(*paths, message, deadline, reason)) {
      case Outcome::taken:
        claim.handed_over = true;
        return claim;
      case Outcome::refused:
        claim.refused = hand_over_refused(reason);
        return claim;
      case Outcome::unanswered:
        claim.refused = hand_over_unanswered(wait);
        return claim;
      case Outcome::unreachable:
        break;
    }
    if (Clock::now() >= deadline) {
      claim.refused = hand_over_unanswered(wait);
      return claim;
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace tg::shell
