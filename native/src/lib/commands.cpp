/*
 * Keeps the table of commands and routes each invoke to the body registered for its name. A
 * Dispatcher starts with one entry per table row and no bodies; set_body fills them in,
 * add_command appends further entries, and dispatch finds the entry and answers through the
 * invoke's resolver. Synchronous bodies run inside dispatch, asynchronous ones as pool tasks that
 * hold the call's data themselves. Both go through run_body, which turns a thrown exception into
 * an error answer. A body has to be registered before its command is dispatched, or the call is
 * reported as not handled.
 */
#include "lib/commands.h"

#include <cstdlib>
#include <exception>
#include <memory>

namespace tg::shell {
namespace {

constexpr auto kSync = CommandKind::sync;
constexpr auto kAsync = CommandKind::async;

const std::vector<CommandRow>& rows() {
  // Built on first use and never changed, so the span from command_table stays valid while the
  // program runs.
  static const std::vector<CommandRow> table = {
      {"tray_fit", "tray", kSync, "allow-tray-panel"},
      {"tray_quit", "tray", kSync, "allow-tray-panel"},
      {"tray_status_get", "tray", kSync, "allow-tray-panel"},
      {"tray_toggle", "tray", kSync, "allow-tray-panel"},
      {"tray_erase_plan", "tray", kSync, "allow-tray-panel"},
      {"tray_open_app", "tray", kSync, "allow-tray-panel"},
      {"tray_open_folder", "tray", kSync, "allow-tray-panel"},
      {"tray_status", "main", kSync, "allow-tray-status"},
      {"tray_erase_plan_ready", "main", kSync, "allow-tray-status"},
      {"open_external", "main", kSync, "allow-open-external"},
      {"set_titlebar_colors", "main", kSync, "allow-set-titlebar-colors"},
      {"update_check", "main", kAsync, "allow-updates"},
      {"update_install", "main", kSync, "allow-updates"},
      {"sign_in_ready", "main", kSync, "allow-sign-in-ready"},
      {"transport_info", "main", kSync, "allow-transport"},
      {"transport_call", "main", kAsync, "allow-transport"},
      {"files_open", "main", kSync, "allow-files-store"},
      {"files_stored", "main", kSync, "allow-files-store"},
      {"files_remove", "main", kSync, "allow-files-store"},
      {"files_room", "main", kSync, "allow-files-store"},
      {"files_touch", "main", kSync, "allow-files-touch"},
      {"mirror_folder", "main", kSync, "allow-mirror"},
      {"mirror_register", "main", kAsync, "allow-mirror"},
      {"mirror_release", "main", kAsync, "allow-mirror"},
      {"mirror_connect", "main", kSync, "allow-mirror"},
      {"mirror_disconnect", "main", kSync, "allow-mirror"},
      {"mirror_background", "main", kSync, "allow-mirror"},
      {"mirror_hints", "main", kSync, "allow-mirror"},
      {"mirror_reveal", "main", kSync, "allow-mirror"},
      {"mirror_close", "main", kSync, "allow-mirror"},
      {"mirror_hydrate", "main", kSync, "allow-mirror"},
      {"mirror_hydrate_refused", "main", kSync, "allow-mirror"},
      {"mirror_open", "main", kAsync, "allow-mirror"},
      {"mirror_make", "main", kAsync, "allow-mirror"},
      {"mirror_rename", "main", kAsync, "allow-mirror"},
      {"mirror_rehome", "main", kAsync, "allow-mirror"},
      {"mirror_keep", "main", kAsync, "allow-mirror"},
      {"mirror_staging", "main", kAsync, "allow-mirror"},
      {"mirror_take", "main", kAsync, "allow-mirror"},
      {"mirror_take_staged", "main", kAsync, "allow-mirror"},
      {"mirror_clean", "main", kAsync, "allow-mirror"},
      {"mirror_restore", "main", kAsync, "allow-mirror"},
      {"mirror_settle", "main", kAsync, "allow-mirror"},
      {"mirror_confirm", "main", kAsync, "allow-mirror"},
      {"mirror_erase_plan", "main", kAsync, "allow-mirror"},
      {"mirror_erase", "main", kAsync, "allow-mirror"},
  };
  return table;
}

// A body that throws is a bug; the call still gets an answer rather than ending the program.
Result<fw::Reply> run_body(const CommandBody& body, CommandCall& call) {
  try {
    return body(call);
  } catch (const std::exception& failure) {
    // If the body of files_open throws an exception whose text is "disk full", the answer is "the
    // command files_open failed: disk full".
    return Error{"the command " + call.command + " failed: " + failure.what()};
  } catch (...) {
    return Error{"the command " + call.command + " failed"};
  }
}

// What a pool task needs once dispatch has returned. The body, strings, arguments and resolver are
// held here by value; app is only a reference, so the application has to outlive the task.
struct AsyncCall {
  fw::App& app;
  CommandBody body;
  std::string command;
  fw::InvokeBody args;
  std::string window_label;
  fw::Resolver resolver;
};

}  // namespace

std::span<const CommandRow> command_table() {
  return rows();
}

Dispatcher::Dispatcher() {
  // The nullptr makes an empty std::function, which dispatch takes as a command without a body.
  for (const CommandRow& row : rows()) entries_.push_back({row, nullptr});
}

const Dispatcher::Entry* Dispatcher::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.row.name == name) return &entry;
  }
  return nullptr;
}

// The pointer leads into entries_, so a later add_command can invalidate it when the vector grows.
const CommandRow* Dispatcher::row(std::string_view name) const {
  const Entry* entry = find(name);
  return entry ? &entry->row : nullptr;
}

// A second call for the same name replaces the earlier body.
void Dispatcher::set_body(std::string_view name, CommandBody body) {
  for (Entry& entry : entries_) {
    if (entry.row.name == name) {
      entry.body = std::move(body);
      return;
    }
  }
  std::abort();  // not a command of the table
}

void Dispatcher::add_command(CommandRow row, CommandBody body) {
  // find stops at the first match, so a second entry with the same name could never be reached.
  if (find(row.name)) std::abort();
  entries_.push_back({std::move(row), std::move(body)});
}

bool Dispatcher::dispatch(fw::App& app, fw::Invoke& invoke) const {
  // Names match exactly, byte for byte; no case folding and no prefixes.
  const Entry* entry = find(invoke.command);
  // The resolver is left untouched here, so the caller can still give the answer itself.
  if (!entry || !entry->body) return false;
  if (entry->row.kind == CommandKind::sync) {
    // The call only borrows from invoke, which is enough because the body finishes before dispatch
    // returns.
    CommandCall call{app, invoke.command, invoke.body, invoke.window_label, invoke.window};
    invoke.resolver.answer(run_body(entry->body, call));
    return true;
  }
  // Each asynchronous call is its own task: calls are not queued behind each other, and
  // their answers may arrive in any order.
  auto task = std::make_shared<AsyncCall>(AsyncCall{app, entry->body, invoke.command,
                                                    std::move(invoke.body), invoke.window_label,
                                                    std::move(invoke.resolver)});
  app.async_pool().spawn([task] {
    // The references point into task, which the captured pointer keeps alive while the body runs.
    // The window is null off the UI thread; the body still gets the label.
    CommandCall call{task->app, task->command, task->args, task->window_label, nullptr};
    task->resolver.answer(run_body(task->body, call));
  });
  return true;
}

}  // namespace tg::shell
