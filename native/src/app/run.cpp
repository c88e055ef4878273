#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "app/desktop_commands.h"
#include "app/save_file.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "framework/builder.h"
#include "lib/app_context.h"
#include "lib/commands.h"
#include "lib/window_events.h"
#include "mirror_shell/lifecycle_commands.h"
#include "mirror_shell/mirror_state.h"
#include "mirror_shell/shelf_commands.h"
#include "transport/host/commands.h"
#include "tray_panel/commands.h"
#include "tray_panel/state.h"
#include "updates/updates_state.h"

namespace tg {
namespace {

constexpr std::size_t kContextStack = 8u << 20;  // the generated context is large

void write_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

struct ContextJob {
  std::optional<Result<fw::Context>> result;
};

void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result.emplace(shell::build_app_context());
  } catch (const std::bad_alloc&) {
    job->result.emplace(Error{"out of memory"});
  }
  return nullptr;
}

// Builds the context on a short-lived thread with an 8 MiB stack while this thread waits.
Result<fw::Context> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) return Error{"unable to create thread with 8MiB stack"};
  pthread_join(thread, nullptr);
  if (!job.result->ok()) {
    return Error{"building the generated application context failed: " + job.result->error()};
  }
  return std::move(*job.result).value();
}

}  // namespace

int run(int argc, char** argv) {
  return run_with(argc, argv, RunExtension{});
}

int run_with(int argc, char** argv, RunExtension extension) {
  const bool background = shell::started_in_background(argc, argv);
  // The single-instance guard comes first: a second start hands its arguments to the running
  // instance and ends before it builds anything, also when the running instance refuses them
  // or does not answer. Should neither the session bus nor the runtime folder serve, no
  // running instance can be found either, and the start goes on unguarded.
  std::shared_ptr<shell::SingleInstance> instance;
  if (auto claim = shell::claim_single_instance(argc, argv, extension.hand_over_wait); claim) {
    if (claim->handed_over) return 0;
    if (!claim->refused.empty()) {
      write_line(claim->refused);
      return 1;
    }
    instance = std::move(claim->guard);
  }
  fw::Builder builder;
  // Plugins start in a fixed order: single instance, updates, file-system access, dialogs,
  // each as its module arrives; a test build's own come last.
  // A save's dialog and its write share what each window's person chose.
  auto chosen = std::make_shared<shell::ChosenPaths>();
  builder.plugin(shell::make_fs_plugin(chosen));
  builder.plugin(shell::make_dialog_plugin(chosen));
  for (auto& plugin : extension.plugins) builder.plugin(std::move(plugin));

  // Managed states, in this order: the mirror's, the tray panel's, the updater's.
  auto mirror = std::make_shared<mirror_shell::MirrorState>();
  builder.manage(mirror);
  // The state lives to the end of the process: the fast road's workers may still hold it.
  static std::shared_ptr<mirror_shell::MirrorState> kept_mirror = mirror;
  mirror_shell::answer_disk_operations(*kept_mirror);
  builder.manage(std::make_shared<tray_panel::TrayPanel>());
  builder.manage(std::make_shared<updates::Updates>());

  auto dispatcher = std::make_shared<shell::Dispatcher>();
  transport::host::register_transport_commands(*dispatcher);
  mirror_shell::register_shelf_commands(*dispatcher);
  shell::register_desktop_commands(*dispatcher);
  mirror_shell::register_lifecycle_commands(*dispatcher);
  tray_panel::register_tray_commands(*dispatcher);
  updates::register_update_commands(*dispatcher);
  if (extension.commands) extension.commands(*dispatcher);
  builder.invoke_handler(
      [dispatcher](fw::App& app, fw::Invoke& invoke) { return dispatcher->dispatch(app, invoke); });
  builder.setup([background, instance, after = std::move(extension.after_setup)](fw::App& app) {
    auto done = shell::setup_app(app, background);
    if (done && after) after(app);
    // Second starts are taken once the main window exists; earlier ones wait their turn.
    if (done && instance) {
      instance->on_second_start(
          [&app](const shell::SecondStart& start) { shell::on_second_instance(app, start); });
    }
    return done;
  });
  builder.on_window_event(shell::handle_window_event);

  auto context = build_context_on_thread();
  if (!context) {
    write_line(context.error());
    return 101;
  }
  if (extension.context) extension.context(*context);
  auto app = builder.build(std::move(context).value());
  if (!app) {
    write_line("error while running grove desktop: " + app.error());
    return 101;
  }
  return (*app)->run();
}

}  // namespace tg
