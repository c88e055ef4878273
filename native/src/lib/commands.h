#pragma once

// The invoke dispatcher: the program's own commands, each with the window its grant names,
// whether it runs at once on the UI thread or as a task on the asynchronous pool, and the
// body that answers it. The table is complete; a command whose body is not in this build yet
// answers that it is not found.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/invoke.h"

namespace tg::shell {

enum class CommandKind { sync, async };

struct CommandRow {
  std::string name;
  std::string window;  // the label granted the command
  CommandKind kind;
  std::string permission;  // the permission set that grants it
};

// The 46 commands, in table order.
[[nodiscard]] std::span<const CommandRow> command_table();

// What a command's body is handed. Everything in it lives as long as the body runs.
struct CommandCall {
  fw::App& app;
  const std::string& command;
  const fw::InvokeBody& body;
  const std::string& window_label;
  // The calling window, for commands that run on the UI thread; null for asynchronous ones.
  fw::Window* window;

  [[nodiscard]] fw::ArgReader args() const { return fw::ArgReader(command, body); }
};

// Reads its arguments (the first that fails is the answer), runs, and answers a value or an
// error text. Synchronous bodies run on the UI thread; asynchronous ones on the pool, where
// they may wait for blocking tasks.
using CommandBody = std::function<Result<fw::Reply>(CommandCall&)>;

class Dispatcher {
 public:
  Dispatcher();

  // Gives a command of the table its body. Naming a command outside the table is a bug.
  void set_body(std::string_view name, CommandBody body);
  // A command outside the program's table; only test builds add any.
  void add_command(CommandRow row, CommandBody body);

  // The framework's invoke handler: false for a name without a body (the framework then
  // answers "Command {} not found"); otherwise the call is answered, now or from the pool.
  // Thread rule: UI thread.
  bool dispatch(fw::App& app, fw::Invoke& invoke) const;

  [[nodiscard]] const CommandRow* row(std::string_view name) const;

 private:
  struct Entry {
    CommandRow row;
    CommandBody body;
  };
  [[nodiscard]] const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace tg::shell
