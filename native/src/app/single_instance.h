#pragma once

// One graphical instance per user session. The first start owns a well-known name on the
// D-Bus session bus and answers its method HandOver(args, cwd); a later start calls it with
// its whole argument list (program path first) and its working folder, and ends. The bus
// itself decides who owns the name, so two starts in the same instant leave one running.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tg::shell {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Second starts that arrive before this are kept and delivered, in order, from the event
  // loop once it is set. UI thread.
  virtual void on_second_start(std::function<void(SecondStart)> handler) = 0;
};

struct Claim {
  std::unique_ptr<SingleInstance> guard;  // set when this start is the running instance
  bool handed_over = false;               // another instance took this start's arguments
  // Set when another instance runs but did not take this start (it refused, or did not answer
  // within the wait): the start ends with this text and never runs beside it.
  std::string refused;
};

// Claims the name, or hands the arguments to the instance that owns it, waiting at most
// `wait` for it to take them; without a session bus, the same through a lock and a socket
// under $XDG_RUNTIME_DIR. An error means neither mechanism could be used (no private runtime
// folder, no bus), so no instance could be found either.
// Thread rule: the main thread, before the event loop runs.
[[nodiscard]] Result<Claim> claim_single_instance(int argc, char** argv,
                                                  std::chrono::milliseconds wait);

}  // namespace tg::shell
