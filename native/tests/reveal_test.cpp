// Revealing mirror folders: on a private session bus, a file manager double that owns
// org.freedesktop.FileManager1 receives ShowFolders; without one, the default handler for
// folders (a stub, through a private XDG_DATA_HOME) is launched.
#include "mirror_shell/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;

// g_filename_to_uri answers null for a relative path, which comes out here as an empty string; an
// absolute one is percent-encoded, so a space becomes %20. The caller owns the returned buffer,
// and g_free accepts null.
std::string uri_of(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// A scratch folder of this process's own.
struct Scratch {
  fs::path root;
  // The folder is named after the running test and the process id, so runs side by side do not
  // share one. current_test_info is null outside a test, so build a Scratch only inside a test
  // body. Clearing first drops what an earlier process with the same id left.
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root =
        fs::path(TG_REVEAL_SCRATCH) / (std::string(info->name()) + "." + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// A session bus of the test's own, with nothing on it but what the test puts there.
class PrivateBus {
 public:
  // g_test_dbus_up starts the daemon and also points DBUS_SESSION_BUS_ADDRESS at it, which is how
  // code that is handed no address, such as reveal, ends up on this bus.
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  [[nodiscard]] std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// Owns org.freedesktop.FileManager1 on the bus at `address` and records every ShowFolders,
// serving on a thread and main context of its own.
class FileManagerDouble {
 public:
  // Waits until serve has published its outcome, so owns_name is final once the constructor
  // returns. The started_ predicate covers a notification sent before the wait begins. serve sets
  // it after a failed connection too, so that failure shows up as owns_name being false and not as
  // a hang.
  explicit FileManagerDouble(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FileManagerDouble() {
    {
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  [[nodiscard]] bool owns_name() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self_raw) {
    auto* self = static_cast<FileManagerDouble*>(self_raw);
    if (g_strcmp0(method, "ShowFolders") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The iterator is a new object that must be freed below, while &s only lends a pointer into
      // parameters, so startup is not freed. The format has to match the argument types in
      // kFileManagerXml.
      g_variant_get(parameters, "(as&s)", &iter, &startup);
      std::vector<std::string> uris;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      // The call is recorded before the reply goes out, so a caller that waits for the reply finds
      // it in calls().
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(uris));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default when the object is
    // registered. Pushing this one first makes on_call run in the loop below; without it the calls
    // would go to the global default context instead of this thread's loop.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
    bool owned = false;
    if (connection != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object goes up before the name is requested, so a client that sees the name owned
      // finds something to answer at this path.
      const guint object =
          g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      // 4: do not queue; answer 1: the primary owner.
      GVariant* answer = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (answer != nullptr) {
        guint32 code = 0;
        g_variant_get(answer, "(u)", &code);
        // An object id of 0 means that the registration failed. If another connection holds the
        // name, the bus answers 3, so owned stays false.
        owned = object != 0 && code == 1;
        g_variant_unref(answer);
      }
    }
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      owned_ = owned;
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      // Cleared under the lock before the loop is released below, so the destructor never quits a
      // freed loop.
      loop_ = nullptr;
    }
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::vector<std::string>> calls_;
};

TEST(MirrorReveal, AFileManagerOnTheSessionBusIsAskedToShowTheFolder) {
  Scratch scratch;
  const fs::path root = scratch.root / "TesselGrove";
  fs::create_directories(root / "Shelf one");
  PrivateBus bus;
  FileManagerDouble manager(bus.address());
  ASSERT_TRUE(manager.owns_name());

  ASSERT_TRUE(reveal(root, std::nullopt).ok());
  ASSERT_TRUE(reveal(root, std::string("Shelf one")).ok());
  // None of these may reach the file manager: the comparison below wants exactly two recorded
  // calls. The backslash is refused although Linux allows it in a file name.
  for (const char* bad : {"a/b", "a\\b", "..", "/etc"}) {
    auto refused = reveal(root, std::string(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), std::string("not a shelf folder: ") + bad);
  }
  const std::vector<std::vector<std::string>> want = {{uri_of(root)}, {uri_of(root / "Shelf one")}};
  EXPECT_EQ(manager.calls(), want);
  EXPECT_TRUE(want[1][0].ends_with("/Shelf%20one")) << want[1][0];
}

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // An unset variable leaves old_ without a value, which the destructor tells apart from one
    // that was set to an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MirrorReveal, WithoutAFileManagerTheDefaultFolderHandlerIsLaunched) {
  Scratch scratch;
  const fs::path root = scratch.root / "TesselGrove";
  fs::create_directories(root / "Shelf one");
  // The stub handler writes the address it was given, then renames it into place.
  const fs::path marker = scratch.root / "shown";
  const fs::path stub = scratch.root / "show-folder";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker.string() << ".part' && mv '"
                      << marker.string() << ".part' '" << marker.string() << "'\n";
  fs::permissions(stub, fs::perms::owner_all);
  fs::create_directories(scratch.root / "data/applications");
  fs::create_directories(scratch.root / "config");
  std::ofstream(scratch.root / "data/applications/tg-stub-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stub folders\nExec=" << stub.string()
      << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
  std::ofstream(scratch.root / "config/mimeapps.list")
      << "[Default Applications]\ninode/directory=tg-stub-folders.desktop\n";
  // GLib works out these folders on first use and then keeps them, so the variables must be set
  // before anything in the process asks for them.
  const ScopedEnv data("XDG_DATA_HOME", (scratch.root / "data").string());
  const ScopedEnv config("XDG_CONFIG_HOME", (scratch.root / "config").string());
  // Pointing at a folder that is never made hides the handlers installed on the machine, so they
  // cannot be picked over the stub.
  const ScopedEnv system_data("XDG_DATA_DIRS", (scratch.root / "none").string());
  const ScopedEnv system_config("XDG_CONFIG_DIRS", (scratch.root / "none").string());
  PrivateBus bus;  // a session bus where nobody owns the file manager's name

  auto shown = reveal(root, std::string("Shelf one"));
  ASSERT_TRUE(shown.ok()) << shown.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The handler is a process of its own, so reveal may return before it has run. The rename makes
  // the marker appear whole, so once it exists the address can be read. If the time runs out, got
  // is empty and the check below fails.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(marker);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  // GIO hands a local folder to the handler as its path or as its address.
  EXPECT_TRUE(got == (root / "Shelf one").string() || got == uri_of(root / "Shelf one")) << got;
}

}  // namespace
}  // namespace tg::mirror_shell
