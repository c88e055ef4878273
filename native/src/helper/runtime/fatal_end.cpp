#include "helper/runtime/fatal_end.h"

#include <unistd.h>
#include <v8.h>

#include <cerrno>
#include <cstdio>

namespace tg::helper {
namespace {

thread_local const std::string* t_words = nullptr;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

// Ends the process with the thread's words, when it has some.
void end_with_words(bool after_v8_report) {
  if (t_words == nullptr) return;
  // V8 is past recovery: no destructor or exit handler of ours may run, so the streams are
  // flushed by hand and the process leaves with _exit.
  std::fflush(stdout);
  std::fflush(stderr);
  // V8's own report ends without a line feed.
  if (after_v8_report) write_all(STDERR_FILENO, "\n", 1);
  write_all(STDERR_FILENO, t_words->data(), t_words->size());
  write_all(STDERR_FILENO, "\n", 1);
  ::_exit(kFailedRunExit);
}

void on_oom(const char*, bool) {
  end_with_words(false);
}

void on_fatal(const char*, const char*) {
  end_with_words(false);
}

}  // namespace

FatalWords::FatalWords(std::string words) : words_(std::move(words)), outer_(t_words) {
  t_words = &words_;
}

FatalWords::~FatalWords() {
  t_words = outer_;
}

void install_fatal_handlers(v8::Isolate* isolate) {
  isolate->SetOOMErrorHandler(&on_oom);
  isolate->SetFatalErrorHandler(&on_fatal);
}

void end_on_fatal_path() {
  end_with_words(true);
}

}  // namespace tg::helper
