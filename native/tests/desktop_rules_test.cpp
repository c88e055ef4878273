// What the program accepts before handing a text to the desktop, and the files it writes into
// the user's desktop configuration (real files in a temporary folder).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "desktop/desktop_entries.h"
#include "desktop/rules.h"
#include "desktop/tray_placement.h"

namespace tg::desktop {
namespace {

namespace fs = std::filesystem;

// A link of exactly `size` bytes, filled up with 'x'. The size must be at least that of the prefix
// and "?code=", or resize would cut into them.
std::string link_of(std::size_t size) {
  std::string link(kSignInPrefix);
  link += "?code=";
  link.resize(size, 'x');
  return link;
}

// The prefix is matched without regard to case, but the link is returned as it was received. A
// failing argument does not end the search, and the very first argument is tested like the others,
// as the cases without a program path show.
TEST(SignInLink, TheFirstArgumentThatPassesEveryTestIsTheLink) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  // The length limit is inclusive, 512 bytes pass and 513 do not. Blanks and controls outside
  // ASCII are refused as well, while a letter such as "é" passes.
  const std::vector<Case> cases = {
      {"the prefix alone", {"/opt/app", "tesselgrove://signed-in"}, "tesselgrove://signed-in"},
      {"capitals kept",
       {"/opt/app", "TesselGrove://SIGNED-IN?Code=Ab"},
       "TesselGrove://SIGNED-IN?Code=Ab"},
      {"512 bytes", {"/opt/app", link_of(512)}, link_of(512)},
      {"513 bytes", {"/opt/app", link_of(513)}, std::nullopt},
      {"a blank", {"/opt/app", "tesselgrove://signed-in?a b"}, std::nullopt},
      {"a tab", {"/opt/app", "tesselgrove://signed-in?a\tb"}, std::nullopt},
      {"a no-break blank", {"/opt/app", "tesselgrove://signed-in?a\u00A0b"}, std::nullopt},
      {"an ideographic blank", {"/opt/app", "tesselgrove://signed-in?a\u3000b"}, std::nullopt},
      {"a C1 control", {"/opt/app", "tesselgrove://signed-in?a\u0085b"}, std::nullopt},
      {"a double quote", {"/opt/app", "tesselgrove://signed-in?a\"b"}, std::nullopt},
      {"bytes that are not UTF-8", {"/opt/app", "tesselgrove://signed-in?\xff"}, std::nullopt},
      {"other letters pass", {"tesselgrove://signed-in?é"}, "tesselgrove://signed-in?é"},
      {"only the first of two",
       {"/a", "tesselgrove://signed-in?1", "tesselgrove://signed-in?2"},
       "tesselgrove://signed-in?1"},
      {"a bad one skipped",
       {"tesselgrove://signed-in?\"", "tesselgrove://signed-in?2"},
       "tesselgrove://signed-in?2"},
      {"a shorter prefix", {"tesselgrove://signed-i"}, std::nullopt},
      {"another path", {"tesselgrove://signed-out"}, std::nullopt},
      {"no arguments", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_sign_in_link(c.args), c.link) << c.what;
}

TEST(OpenableAddress, OnlyTheWebMailAndTelephoneSchemesWithoutBlanksOrQuotes) {
  const std::string long_address = "https://a.test/" + std::string(8192 - 15, 'a');
  struct Case {
    std::string address;
    bool accepted;
  };
  // A scheme alone is not enough; something must follow it, so "tel:" fails where "tel:1" passes.
  // A leading blank is refused, not trimmed.
  const std::vector<Case> cases = {
      {"https://example.test/a?b=c", true},
      {"HTTPS://Example.test", true},
      {"http://x", true},
      {"https://", false},
      {"http://a b", false},
      {"mailto:a", true},
      {"tel:1", true},
      {"tel:", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test", false},
      {" https://example.test", false},
      {"https://example.test/\u00A0", false},
      {"https://example.test/\u3000", false},
      {"https://example.test/\"", false},
      {"https://example.test/\n", false},
      {"https://example.test/\x7f", false},
      {"https://example.test/grüße", true},
      {long_address, true},
      {long_address + "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_openable_address(c.address), c.accepted) << c.address.substr(0, 40);
  }
}

TEST(Colors, SixHexDigitsRedInTheLowByte) {
  // Red 0xe8 of "#e8e6e2" lands in the low byte, green 0xe6 in the middle and blue 0xe2 on top,
  // which gives 0xE2E6E8.
  const std::optional<std::uint32_t> paper = 0xE2E6E8;
  struct Case {
    std::string text;
    std::optional<std::uint32_t> color;
  };
  // Blanks around the text are trimmed, also those outside ASCII, and then the leading "#" signs
  // go. A blank after the "#" is therefore still there and refused. Eight digits, a color with
  // alpha, are refused too.
  const std::vector<Case> cases = {
      {"#e8e6e2", paper},
      {"#E8E6E2", paper},
      {"e8e6e2", paper},
      {" ##e8e6e2\t", paper},
      {"\u00A0#e8e6e2\u3000", paper},
      {"#1b1916", 0x16191B},
      {"#e8e6e", std::nullopt},
      {"#e8e6e2ff", std::nullopt},
      {"#e8e6g2", std::nullopt},
      {"", std::nullopt},
      {"# e8e6e2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_color(c.text), c.color) << c.text;
}

TEST(ExecLine, ThePathIsQuotedAndEscapedByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {"/opt/Tessel Grove/app", R"("/opt/Tessel Grove/app")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/$HOME`x`", R"("/opt/\\$HOME\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/semi;colon'", R"("/opt/semi;colon'")"},
  };
  for (const Case& c : cases) {
    auto exec = exec_argument(c.path);
    ASSERT_TRUE(exec) << exec.error();
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // A line break would end the Exec line and start another one in the entry.
  EXPECT_FALSE(exec_argument("/opt/a\nb"));
  // GLib drops an entry whose program path holds "%" (it looks for the doubled "%%" file), so
  // such a path is refused rather than written into an entry that reaches nothing.
  for (const char* path : {"/opt/100%u/app", "/opt/%/app", "/opt/app%"}) {
    auto refused = exec_argument(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_NE(refused.error().find("holds a \"%\""), std::string::npos) << refused.error();
  }
}

TEST(MimeApps, OurDefaultIsSetAndEveryOtherLineKept) {
  const std::string ours = "x-scheme-handler/tesselgrove=tesselgrove.desktop\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // A new line goes directly below the section header, and a missing section is added at the end,
  // after a line break if the text lacks one. An old line is recognised even with blanks around
  // "=" and is replaced in place. Carriage returns and the same key in another section stay as
  // they are.
  const std::vector<Case> cases = {
      {"empty", "", "[Default Applications]\n" + ours},
      {"no final line break", "[Added Associations]\ntext/plain=a.desktop",
       "[Added Associations]\ntext/plain=a.desktop\n[Default Applications]\n" + ours},
      {"beside others",
       "# mine\r\n[Default Applications]\ntext/html=firefox.desktop\r\n\n[Other]\nx=y\n",
       "# mine\r\n[Default Applications]\n" + ours +
           "text/html=firefox.desktop\r\n\n[Other]\nx=y\n"},
      {"replaced where it stood",
       "[Default Applications]\na=b\nx-scheme-handler/tesselgrove = old.desktop\nc=d\n",
       "[Default Applications]\na=b\n" + ours + "c=d\n"},
      {"another section's line left",
       "[Added Associations]\nx-scheme-handler/tesselgrove=old.desktop;\n[Default Applications]\n",
       "[Added Associations]\nx-scheme-handler/tesselgrove=old.desktop;\n[Default Applications]\n" +
           ours},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_default_handler(c.before, kSchemeType, kEntryName), c.after) << c.what;
    // Written twice, the text no longer changes.
    EXPECT_EQ(with_default_handler(c.after, kSchemeType, kEntryName), c.after) << c.what;
  }
}

// Gives each test a temporary folder of its own, with the data and configuration homes inside it,
// so that the user's real desktop files are not touched.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tg-desktop-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Only the paths are set. Neither folder exists yet, so a test that needs one first creates
    // it, and the others show that the code creates what it needs.
    places_ = {root_ / "data", root_ / "config"};
  }
  void TearDown() override { fs::remove_all(root_); }
  // A missing file reads as empty text, which the callers' comparisons then report.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root_;
  Places places_;
};

// The second round runs on the files the first one left and must end with the same text, not with
// a second default line.
TEST_F(Folder, ClaimingTheSchemeWritesTheEntryAndTheDefaultTwiceOver) {
  fs::create_directories(places_.config_home);
  const std::string others = "[Added Associations]\ntext/plain=gedit.desktop;\n";
  std::ofstream(places_.config_home / "mimeapps.list") << others;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(claim_sign_in_link(places_, "/opt/Tessel Grove/bin/TesselGrove"));
    const std::string entry = read(places_.data_home / "applications" / "tesselgrove.desktop");
    // The line breaks at both ends pin the whole line. "%u", which the desktop replaces with the
    // link, stands outside the quotes.
    EXPECT_NE(entry.find("\nExec=\"/opt/Tessel Grove/bin/TesselGrove\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tesselgrove;\n"), std::string::npos);
    EXPECT_EQ(
        read(places_.config_home / "mimeapps.list"),
        others + "[Default Applications]\nx-scheme-handler/tesselgrove=tesselgrove.desktop\n");
  }
  // No temporary file is left beside them.
  for (const auto& folder : {places_.config_home, places_.data_home / "applications"}) {
    for (const auto& item : fs::directory_iterator(folder)) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
    }
  }
}

TEST_F(Folder, ALinkedMimeappsListIsWrittenThroughTheLinkKeepingItsMode) {
  // ~/.config/mimeapps.list -> dotfiles/mimeapps.link -> real/mimeapps.list (0600)
  const fs::path real = root_ / "real" / "mimeapps.list";
  fs::create_directories(real.parent_path());
  fs::create_directories(root_ / "dotfiles");
  fs::create_directories(places_.config_home);
  const std::string others = "[Added Associations]\ntext/plain=gedit.desktop;\n";
  std::ofstream(real) << others;
  fs::permissions(real, fs::perms(0600));
  // A relative target is resolved from the folder of the link, here "dotfiles", hence the "..".
  // The next link is absolute, so the chain covers both kinds.
  fs::create_symlink("../real/mimeapps.list", root_ / "dotfiles" / "mimeapps.link");
  fs::create_symlink(root_ / "dotfiles" / "mimeapps.link", places_.config_home / "mimeapps.list");

  ASSERT_TRUE(claim_sign_in_link(places_, "/opt/app"));
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // the real list unchanged.
  EXPECT_TRUE(fs::is_symlink(places_.config_home / "mimeapps.list"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dotfiles" / "mimeapps.link"));
  EXPECT_EQ(read(real),
            others + "[Default Applications]\nx-scheme-handler/tesselgrove=tesselgrove.desktop\n");
  // A newly created file would normally have wider permissions, so the mode has to be carried
  // over.
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
  // A link to a file not made yet: the file is made where the link points.
  fs::remove(real);
  // The old lines went with the removed file, so only our section is expected.
  ASSERT_TRUE(claim_sign_in_link(places_, "/opt/app"));
  EXPECT_TRUE(fs::is_symlink(places_.config_home / "mimeapps.list"));
  EXPECT_EQ(read(real),
            "[Default Applications]\nx-scheme-handler/tesselgrove=tesselgrove.desktop\n");
  // A loop of links is refused, naming the cause.
  fs::remove(places_.config_home / "mimeapps.list");
  // The target is relative and names the link itself, so following it never reaches a file.
  fs::create_symlink("mimeapps.list", places_.config_home / "mimeapps.list");
  auto looped = claim_sign_in_link(places_, "/opt/app");
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find("Too many levels of symbolic links"), std::string::npos)
      << looped.error();
}

// The path is checked before the first write: neither the entry nor the list of defaults may exist
// afterwards. Starting at sign-in is refused for the same path.
TEST_F(Folder, AProgramPathWithAPercentSignIsRefusedAndNothingWritten) {
  auto claimed = claim_sign_in_link(places_, "/opt/100%/TesselGrove");
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().starts_with("could not claim the sign-in link: the app's path holds"))
      << claimed.error();
  EXPECT_FALSE(fs::exists(places_.data_home / "applications" / "tesselgrove.desktop"));
  EXPECT_FALSE(fs::exists(places_.config_home / "mimeapps.list"));
  EXPECT_FALSE(set_start_at_sign_in(places_, "/opt/100%/TesselGrove", true));
}

TEST_F(Folder, AClaimThatCannotWriteSaysSo) {
  fs::create_directories(places_.data_home);
  // With a regular file under this name the "applications" folder cannot be made, so the claim
  // fails before an entry can be written.
  std::ofstream(places_.data_home / "applications") << "a file where the folder goes";
  auto claimed = claim_sign_in_link(places_, "/opt/app");
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().starts_with("could not claim the sign-in link: ")) << claimed.error();
}

// Switching on twice rewrites the same entry, and switching off twice succeeds though the second
// time there is nothing to remove.
TEST_F(Folder, StartAtSignInOnAndOffTwiceEach) {
  const fs::path entry = places_.config_home / "autostart" / "tesselgrove.desktop";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(set_start_at_sign_in(places_, "/opt/a b/app", true));
    const std::string text = read(entry);
    // Here the program gets the fixed argument "--background" in place of the "%u" of the sign-in
    // entry.
    EXPECT_NE(text.find("\nExec=\"/opt/a b/app\" --background\n"), std::string::npos) << text;
  }
  // A moved program: the entry follows it.
  ASSERT_TRUE(set_start_at_sign_in(places_, "/srv/app", true));
  EXPECT_NE(read(entry).find("\nExec=\"/srv/app\" --background\n"), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(set_start_at_sign_in(places_, "/srv/app", false));
    EXPECT_FALSE(fs::exists(entry));
  }
  fs::remove_all(places_.config_home);
  EXPECT_TRUE(set_start_at_sign_in(places_, "/srv/app", false)) << "no folder at all is done too";
}

// The relative value is ignored and the folder below the given home is used instead, just as for a
// variable that is not set.
TEST_F(Folder, PlacesFollowAbsoluteXdgVariablesOnly) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const Places places = places_from_environment("/home/u");
  EXPECT_EQ(places.data_home, fs::path("/x/data"));
  EXPECT_EQ(places.config_home, fs::path("/home/u/.config"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // The variables belong to the whole process. Unsetting them keeps them from later tests and lets
  // this line check the default for data.
  EXPECT_EQ(places_from_environment("/home/u").data_home, fs::path("/home/u/.local/share"));
}

}  // namespace
}  // namespace tg::desktop

namespace tg::desktop {
namespace {

TEST(TrayPanel, HeightsAreClampedAndPlacementFollowsTheClick) {
  struct Height {
    double asked, kept;
  };
  // Heights are held between 140 and 380. Values that are not finite all give 380, even minus
  // infinity, which an ordinary clamp would turn into 140.
  for (const Height& c : std::vector<Height>{{90, 140},
                                             {500, 380},
                                             {200, 200},
                                             {139.5, 140},
                                             {std::nan(""), 380},
                                             {INFINITY, 380},
                                             {-INFINITY, 380}}) {
    EXPECT_EQ(clamp_panel_height(c.asked), c.kept) << c.asked;
  }

  // `height` is the panel's height before scaling, while the click and the expected place are in
  // the pixels of the work area: 380 becomes 570 at scale 1.5.
  struct Case {
    const char* what;
    Area work;
    double scale, x, y, height;
    PanelPlace place;
  };
  // A 2560 x 1440 screen with a 60-pixel bar at the bottom (work area 2560 x 1380).
  const Area bottom_bar{0, 0, 2560, 1380};
  const Area top_bar{0, 48, 1920, 1032};
  // In the first case the width is 320 * 1.5 = 480, the margin 12 * 1.5 = 18 and the height 380 *
  // 1.5 = 570. The panel is centred on the click, 1000 - 240 = 760, and stands one margin above
  // the bottom, 1380 - 18 - 570 = 792. At scale 1.25 a height of 140.4 gives 175.5, which rounds
  // to 176. A scale that is not a number makes width, height and margin zero, so the place is the
  // click's x and the bottom edge.
  const std::vector<Case> cases = {
      {"the worked example: scale 1.5, x = 1000",
       bottom_bar,
       1.5,
       1000,
       1400,
       380,
       {760, 1380 - 18 - 570, 480, 570}},
      {"near the right edge",
       bottom_bar,
       1.0,
       2550,
       1400,
       380,
       {2560 - 12 - 320, 1380 - 12 - 380, 320, 380}},
      {"near the left edge", bottom_bar, 1.0, 5, 1400, 200, {12, 1380 - 12 - 200, 320, 200}},
      {"a bar at the top", top_bar, 1.0, 1800, 10, 380, {1920 - 12 - 320, 48 + 12, 320, 380}},
      {"a work area narrower than the panel",
       Area{100, 0, 200, 300},
       1.0,
       150,
       400,
       380,
       {112, 12, 320, 380}},
      {"halves round away from zero",
       bottom_bar,
       1.25,
       1000,
       1400,
       140.4,
       {800, 1380 - 15 - 176, 400, 176}},
      {"not a number counts as zero",
       bottom_bar,
       std::nan(""),
       1000,
       1400,
       380,
       {1000, 1380, 0, 0}},
  };
  // Near an edge the margin wins over centring: x = 2550 would give 2390 but is held at 2228, and
  // x = 5 would give -155 but is held at 12. When the panel does not fit at all, the left and top
  // margins win, 100 + 12 = 112 and 12, and it reaches past the other sides.
  for (const Case& c : cases) {
    const PanelPlace got = place_tray_panel(c.work, c.scale, c.x, c.y, c.height);
    EXPECT_EQ(got.left, c.place.left) << c.what;
    EXPECT_EQ(got.top, c.place.top) << c.what;
    EXPECT_EQ(got.width, c.place.width) << c.what;
    EXPECT_EQ(got.height, c.place.height) << c.what;
  }
}

}  // namespace
}  // namespace tg::desktop
