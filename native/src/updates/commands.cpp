#include "lib/commands.h"

#include <unistd.h>

#include "framework/app.h"
#include "mirror_shell/mirror_state.h"
#include "updates/install.h"
#include "updates/updates_state.h"

namespace tg::updates {
namespace {

UpdateSource source_for(fw::App& app, Updates& updates) {
  UpdateSource source;
  source.running_version = app.context().config.package.version;
  if (auto test = updates.test_source()) {
    source.origin = test->origin;
    source.pubkey = test->pubkey;
    source.record_limit = source.archive_limit = test->limit;
    return source;
  }
  source.origin = "https://" + app_host();
  const auto& plugins = app.context().config.plugins;
  if (auto section = plugins.find("updater"); section != plugins.end() && section->is_object()) {
    if (auto key = section->find("pubkey"); key != section->end() && key->is_string()) {
      source.pubkey = key->get<std::string>();
    }
  }
  return source;
}

// Asynchronous: runs on the pool; the lock is held only to read or store.
Result<fw::Reply> update_check(shell::CommandCall& call) {
  Updates& updates = call.app.state<Updates>();
  {
    const std::lock_guard lock(updates.mutex);
    if (updates.kept) return fw::Reply(fw::JsonValue(update_info(*updates.kept)));
  }
  // The network and the leftovers' removal wait on the blocking pool.
  auto found = fw::wait_task(call.app.blocking_pool().submit(
      [source = source_for(call.app, updates)]() -> Result<std::optional<FoundUpdate>> {
        if (auto place = running_install()) clear_leftovers(*place);
        return check_for_update(source);
      }));
  if (!found) return Error{found.error()};
  if (!*found) return fw::Reply(fw::JsonValue(nullptr));
  auto info = update_info(**found);
  {
    const std::lock_guard lock(updates.mutex);
    updates.kept = std::move(*found);
  }
  return fw::Reply(fw::JsonValue(std::move(info)));
}

// Runs at once on the UI thread. On success the process ends and the page gets no answer.
Result<fw::Reply> update_install(shell::CommandCall& call) {
  Updates& updates = call.app.state<Updates>();
  std::optional<FoundUpdate> update;
  {
    const std::lock_guard lock(updates.mutex);
    update.swap(updates.kept);
  }
  if (!update) return Error{"no update is ready"};
  call.app.state<mirror_shell::MirrorState>().disconnect();
  auto place = running_install();
  if (!place) return Error{"could not install the update: " + place.error()};
  auto waiting = install_release(*place, update->archive, restart_arguments());
  if (!waiting) return Error{waiting.error()};
  // The restart's pipe stays open until this process ends: the new program starts after that.
  call.app.exit(0);
  return fw::Reply(fw::JsonValue(nullptr));
}

}  // namespace

void register_update_commands(shell::Dispatcher& dispatcher) {
  dispatcher.set_body("update_check", update_check);
  dispatcher.set_body("update_install", update_install);
}

}  // namespace tg::updates
