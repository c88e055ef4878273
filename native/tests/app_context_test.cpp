// The generated context as the program sees it: the command table against the grants, the
// main window's entry, and every embedded asset against the built page.
#include "lib/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "framework/assets.h"
#include "lib/commands.h"

namespace tg {
namespace {

namespace fs = std::filesystem;

// Built on first use and then shared by the tests of this program, which only read it. The failure
// is recorded with ADD_FAILURE because a fatal assertion cannot be used in a lambda that returns a
// value.
const fw::Context& context() {
  static const fw::Context built = [] {
    auto result = shell::build_app_context();
    if (!result) ADD_FAILURE() << result.error();
    return std::move(result).value();
  }();
  return built;
}

// The names go into a set, so a name listed twice would leave the set smaller than the table. The
// two window counts add up to the whole, 7 + 39 = 46, which leaves no room for a row with another
// window label.
TEST(CommandTable, HoldsTheFortySixCommandsWithTheirKindsAndWindows) {
  const auto table = shell::command_table();
  std::set<std::string> names;
  std::map<std::string, int> by_window;
  int sync = 0;
  for (const auto& row : table) {
    names.insert(row.name);
    ++by_window[row.window];
    if (row.kind == shell::CommandKind::sync) ++sync;
  }
  EXPECT_EQ(table.size(), 46u);
  EXPECT_EQ(names.size(), 46u);
  EXPECT_EQ(sync, 28);
  EXPECT_EQ(by_window["tray"], 7);
  EXPECT_EQ(by_window["main"], 39);
}

// The whole list of granted windows is compared, so a command granted to a second window fails
// just as one granted to none does.
TEST(CommandTable, EachCommandIsGrantedToItsOwnWindowAlone) {
  const fw::Acl& acl = context().acl;
  for (const auto& row : shell::command_table()) {
    EXPECT_EQ(acl.granted(row.name), std::vector<std::string>{row.window}) << row.name;
  }
  // Granted, though this platform registers no body for them.
  EXPECT_EQ(acl.granted("engine_open"), std::vector<std::string>{"main"});
  EXPECT_EQ(acl.granted("plugin:window|hide"), std::vector<std::string>{"tray"});
  // A command that no window may call answers an empty list.
  EXPECT_TRUE(acl.granted("plugin:window|set_size").empty());
  EXPECT_TRUE(acl.granted("plugin:updater|check").empty());
  for (const char* key : {"plugin:window|minimize", "plugin:window|toggle_maximize",
                          "plugin:window|close", "plugin:window|start_dragging"}) {
    EXPECT_EQ(acl.granted(key), std::vector<std::string>{"main"}) << key;
  }
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                          "plugin:event|emit_to"}) {
    // The order counts here, since the lists are compared element by element: "main" first, then
    // "tray".
    EXPECT_EQ(acl.granted(key), (std::vector<std::string>{"main", "tray"})) << key;
  }
}

// Counts grants, not keys: a key granted to both windows, such as an event command, adds one to
// each side.
TEST(CommandTable, KeyCountsFollowTheGrantLists) {
  int main = 0, tray = 0;
  for (const auto& entry : context().acl.entries()) {
    const auto granted = context().acl.granted(entry.key);
    // The conditional picks the counter itself, not its value. A label other than "main" is
    // counted as the tray's.
    for (const auto& label : granted) (label == "main" ? main : tray) += 1;
  }
  EXPECT_EQ(tray, 12);   // seven tray commands, hide, four event commands
  EXPECT_EQ(main, 161);  // 61 own, four event commands, 96 of the framework
}

TEST(AppContext, TheMainWindowEntryCreatesAHiddenFramelessWindow) {
  const fw::WindowConfig* main = context().config.window("main");
  ASSERT_NE(main, nullptr);
  // The entry only describes the window; with `create` off, creating it is left to the program.
  EXPECT_FALSE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Tessel Grove");
  EXPECT_EQ(main->width, 1100);
  EXPECT_EQ(main->height, 760);
  EXPECT_EQ(main->min_width, 540);
  EXPECT_EQ(main->min_height, 360);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->use_https_scheme);
  EXPECT_EQ(main->background_color, (fw::Rgba{0xe8, 0xe6, 0xe2, 0xff}));
  EXPECT_EQ(context().config.package.version, "0.2.1");
  EXPECT_EQ(context().config.package.product_name, "Tessel Grove");
  EXPECT_EQ(context().config.windows.size(), 1u);
  EXPECT_EQ(context().config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(context().config.plugins["updater"]["windows"]["installMode"], "passive");
  ASSERT_TRUE(context().default_window_icon);
  // At four bytes a pixel this is 1024 pixels.
  EXPECT_EQ(context().default_window_icon->rgba.size(), 4096u);
#if TG_DEBUG_BUILD
  EXPECT_EQ(context().config.dev_url, "http://localhost:5173");
#else
  EXPECT_FALSE(context().config.dev_url);
#endif
}

// A file that cannot be opened reads as empty text, so a missing page shows up as a mismatch with
// any asset that has content.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Checks both directions: each embedded asset must equal its file, and the set of keys must equal
// the set of files, so a built page that was never embedded fails too.
TEST(AppContext, EveryAssetDecompressesToTheBuiltFileByteForByte) {
  const fs::path pages = TG_PAGES_DIR;
  std::set<std::string> keys;
  int scripts = 0;
  // The bytes handed to the callback are ignored, because the test is about what `get` returns. A
  // failed ASSERT leaves only this call of the lambda, and the loop goes on with the next key.
  context().assets->iterate([&](std::string_view key, std::span<const std::uint8_t>) {
    keys.insert(std::string(key));
    auto bytes = context().assets->get(key);
    ASSERT_TRUE(bytes) << key;
    // The leading "/" has to go: joining a path with an absolute one would drop `pages`
    // altogether.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), slurp(pages / std::string(key).substr(1)))
        << key;
    if (key.ends_with(".js")) ++scripts;
  });
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(pages)) {
    // Keys are absolute, so "/" is put before the relative path to make the two sets comparable.
    if (entry.is_regular_file()) files.insert("/" + fs::relative(entry.path(), pages).string());
  }
  EXPECT_EQ(keys, files);
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(keys.contains("/tray.html"));
  // One hash for each script file, counted by the ".js" keys above.
  EXPECT_EQ(static_cast<int>(context().assets->script_hashes().size()), scripts);
  for (auto hash : context().assets->script_hashes()) EXPECT_TRUE(hash.starts_with("'sha256-"));
}

}  // namespace
}  // namespace tg
