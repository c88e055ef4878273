#pragma once

// V8 ends the process on a few paths that no script can catch and no callback can turn back
// (an allocation V8 must not fail, such as a too-large array's backing store, or an
// ArrayBuffer refused inside V8). Those paths call the handlers installed here before they
// abort; while a run is under way on the thread, the handlers end the process themselves the
// way a failed run ends: the run's failure text on the error stream and exit code 1.
//
// Thread rule: the words belong to the thread that set them; V8's fatal paths run on the
// isolate's own thread.

#include <string>

namespace v8 {
class Isolate;
}

namespace tg::helper {

// The exit code of a failed run in every run mode.
inline constexpr int kFailedRunExit = 1;

// While alive, a fatal end of V8 on this thread writes `words` and a line feed to the error
// stream (after flushing standard output) and exits with kFailedRunExit.
class FatalWords {
 public:
  explicit FatalWords(std::string words);
  ~FatalWords();
  FatalWords(const FatalWords&) = delete;
  FatalWords& operator=(const FatalWords&) = delete;

 private:
  std::string words_;
  const std::string* outer_;
};

// Routes the isolate's out-of-memory and fatal-error callbacks to the words above.
void install_fatal_handlers(v8::Isolate* isolate);

// Ends the process with the thread's words, when it has some; returns otherwise. V8's platform
// hands this to its fatal path in place of printing a stack trace.
void end_on_fatal_path();

}  // namespace tg::helper
