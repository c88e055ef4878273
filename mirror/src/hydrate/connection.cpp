/*
 * Ties a mirror root to the filter and turns the filter's calls into hydrator work, guard answers
 * or counter updates. `connect_sync_root` builds the connection step by step, and a failing step
 * returns an error while the destructor undoes what was already set up. Callbacks find the root,
 * the counters and the hydrator in one shared context, filled before the filter connects and not
 * changed afterwards. Fetches and requests to drop bytes travel to the hydrator with the
 * connection and its keys; deletes and renames are answered on the spot from the paths.
 */
#include "hydrate/connection.h"

#include <unistd.h>

#include "hydrate/guards.h"
#include "hydrate/status.h"
#include "sync_root/sync_root.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"

namespace tg::mirror::hydrate {
namespace {

using cloudfiles::CallbackInfo;
using cloudfiles::FilterConnection;
using Connection = std::shared_ptr<FilterConnection>;

// The guards compare paths as plain text, so the root and every path given to them must pass
// through this same form.
std::string normal(std::string_view path) {
  return sync_root::normalize_root_path(path);
}

// Only packs the request and hands it on; nothing is answered here. The shelf folder is taken from
// the normal form, while `path` stays as the filter gave it. Without process details the call's
// session keeps its default.
void on_fetch_data(const CallbackContext& context, const Connection& connection,
                   const CallbackInfo& info) {
  FetchCall call;
  call.connection = connection;
  call.keys = info.keys;
  call.identity = info.identity;
  call.file_size = info.file_size;
  call.offset = info.required_offset;
  call.length = info.required_length;
  call.folder = shelf_folder_of(context.root, normal(info.path));
  if (info.process) call.session = info.process->session;
  call.path = info.path;
  context.hydrator->ask(std::move(call));
}

// An identity that is not a content identity is denied at once, without troubling the hydrator.
// The others go on with the connection and keys needed to answer them.
void on_notify_dehydrate(const CallbackContext& context, const Connection& connection,
                         const CallbackInfo& info) {
  if (!is_identity(info.identity)) {
    connection->ack_dehydrate(info.keys, status_of(Verdict::dehydrate_denied), info.identity);
    return;
  }
  context.hydrator->dehydrate(
      DehydrateCall{connection, info.keys, info.path, info.file_id, info.identity});
}

// `ack` selects the answer for a delete or a rename. A refusal is counted before it is
// acknowledged, so whoever sees the answer finds it already in the counter.
void answer_guard(const CallbackContext& context, bool allowed,
                  void (FilterConnection::*ack)(const cloudfiles::RequestKeys&, std::uint32_t),
                  FilterConnection& connection, const CallbackInfo& info) {
  if (!allowed) context.counters->refused.fetch_add(1, std::memory_order_seq_cst);
  (connection.*ack)(info.keys,
                    status_of(allowed ? Verdict::guard_allowed : Verdict::guard_refused));
}

}  // namespace

// A call without process details counts as foreign, so the guards apply to it.
bool from_this_process(const CallbackContext& context, const CallbackInfo& info) noexcept {
  return info.process && info.process->pid == context.process_id;
}

// Each callback holds its own share of the context, which therefore lives at least as long as the
// table, even after the connection has let go of its share.
cloudfiles::FilterCallbacks callback_table(std::shared_ptr<CallbackContext> context) {
  cloudfiles::FilterCallbacks table;
  table.fetch_data = [context](const Connection& connection, const CallbackInfo& info) {
    on_fetch_data(*context, connection, info);
  };
  table.cancel_fetch_data = [context](const Connection& connection, const CallbackInfo& info) {
    context->hydrator->cancel(connection->connection_key(), info.keys.transfer);
  };
  table.notify_dehydrate = [context](const Connection& connection, const CallbackInfo& info) {
    on_notify_dehydrate(*context, connection, info);
  };
  // This process may delete and rename anything below the root; the path is looked at only for
  // others.
  table.notify_delete = [context](const Connection& connection, const CallbackInfo& info) {
    const bool allowed = from_this_process(*context, info) ||
                         may_delete_under_root(context->root, normal(info.path));
    answer_guard(*context, allowed, &FilterConnection::ack_delete, *connection, info);
  };
  table.notify_rename = [context](const Connection& connection, const CallbackInfo& info) {
    const bool allowed =
        from_this_process(*context, info) ||
        may_rename_under_root(context->root, normal(info.path), normal(info.target_path));
    answer_guard(*context, allowed, &FilterConnection::ack_rename, *connection, info);
  };
  // Shared by deletes and renames. Only those of other processes count as changes, since the
  // layer's own are not news to the page.
  const auto completion = [context](const Connection&, const CallbackInfo& info) {
    if (!from_this_process(*context, info)) {
      context->counters->changes.fetch_add(1, std::memory_order_seq_cst);
    }
  };
  table.notify_delete_completion = completion;
  table.notify_rename_completion = completion;
  // Writes through the mount are outside edits, even in the moment after a hydration when the
  // watcher passes over the file's modifications as the layer's own.
  table.notify_write = [context](const Connection&, const CallbackInfo&) {
    context->counters->changes.fetch_add(1, std::memory_order_seq_cst);
  };
  return table;
}

// Also runs for a connection that failed halfway, where `filter_` is still null.
SyncRootConnection::~SyncRootConnection() {
  // The filter first: no callback runs once it returns, and every waiting request has failed.
  if (filter_) filter_->disconnect();
  filter_.reset();
  context_.reset();
  // The watcher stops only after the filter is gone. Members are destroyed in reverse order of
  // declaration, and `anchor_` is declared first.
  watch::stop_watch(watch_);
  // The anchor goes last, with the member order.
}

Result<std::unique_ptr<SyncRootConnection>> connect_sync_root(
    std::string_view folder, std::shared_ptr<watch::ChangeCounters> counters,
    std::shared_ptr<Hydrator> hydrator, ConnectOptions options) {
  // Trailing slashes are cut so that the later steps share one spelling: "/m/a//" becomes "/m/a",
  // while "/" alone is kept.
  std::string root(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  cloudfiles::Places places;
  if (options.places) {
    places = *options.places;
  } else {
    Result<cloudfiles::Places> found = cloudfiles::default_places();
    if (!found) return Error{found.error()};
    places = std::move(found).value();
  }
  const cloudfiles::SyncRoots roots(places);
  if (Result<void> checked = sync_root::check_mirror_folder(roots, root); !checked) {
    return Error{checked.error()};
  }
  if (!sync_root::is_registered_as_ours(roots, root)) {
    return Error{"the folder is not registered as ours"};
  }
  // Another copy serving the root holds its lock; its mount must not be walked into. A mount
  // left by one that is gone goes before the root is opened below it (the filter takes the lock
  // again to connect).
  {
    // Taken only to prove that nobody else serves the root and to keep it so while a dead mount is
    // detached. The block ends the hold before `connect_filter` needs the lock.
    const auto held = roots.connect(root);
    if (!held) {
      if (held.error().cond == cloudfiles::Cond::already_connected) {
        return Error{std::string(sync_root::kConnectedText)};
      }
      return Error{"connecting: " + sys::error_of(held.error()).message()};
    }
    (void)cloudfiles::detach_dead_mount(root);
  }

  // Plain `new`, because the constructor is private and `make_unique` is no friend. From here on,
  // an early return destroys the partly built connection and so releases what it already holds.
  std::unique_ptr<SyncRootConnection> connection(new SyncRootConnection());
  {
    sys::SysResult<sys::Handle> held = sys::open_entry(root, sys::OpenMode::folder);
    if (!held) return Error{"connecting: " + held.error().message()};
    sys::SysResult<sys::RootAnchor> anchor = sys::RootAnchor::hold(root, held->fd());
    if (!anchor) return Error{"connecting: " + anchor.error().message()};
    connection->anchor_ = std::move(anchor).value();
  }
  // `counters` is copied here and moved into the context further down, so this call has to come
  // first.
  Result<watch::FolderWatch> watch = watch::start_watch(root, counters);
  if (!watch) return Error{watch.error()};
  connection->watch_ = std::move(watch).value();

  auto context = std::make_shared<CallbackContext>();
  context->root = normal(root);
  context->counters = std::move(counters);
  context->hydrator = std::move(hydrator);
  context->process_id = static_cast<std::uint32_t>(getpid());
  // The connection keeps its own share, as `context` itself is moved into the callback table
  // below.
  connection->context_ = context;

  cloudfiles::FilterOptions filter_options;
  filter_options.places = places;
  filter_options.mount = options.mount;
  filter_options.block_self = true;
  filter_options.request_timeout = options.request_timeout;
  cloudfiles::CfResult<std::shared_ptr<FilterConnection>> filter =
      cloudfiles::connect_filter(root, callback_table(std::move(context)), filter_options);
  if (!filter) {
    // The connection's destructor stops the watcher and lets the anchor go.
    if (filter.error().cond == cloudfiles::Cond::already_connected) {
      return Error{std::string(sync_root::kConnectedText)};
    }
    return Error{"connecting: " + sys::error_of(filter.error()).message()};
  }
  connection->filter_ = std::move(filter).value();
  // What the layer changes below the root from now on, the kernel's caches of the mount forget.
  const std::weak_ptr<FilterConnection> weak = connection->filter_;
  connection->anchor_.listen({[weak](std::string_view below) {
                                if (const auto f = weak.lock()) f->changed_entry(below);
                              },
                              [weak](std::string_view below) {
                                if (const auto f = weak.lock()) f->changed_file(below);
                              },
                              [weak](ino_t folder, std::string_view name) {
                                if (const auto f = weak.lock()) f->changed_entry_in(folder, name);
                              },
                              [weak](ino_t file) {
                                if (const auto f = weak.lock()) f->changed_file_ino(file);
                              },
                              [weak](std::string_view below) {
                                if (const auto f = weak.lock()) f->changed_attributes(below);
                              },
                              [weak](ino_t file) {
                                if (const auto f = weak.lock()) f->changed_attributes_ino(file);
                              }});
  return connection;
}

}  // namespace tg::mirror::hydrate
