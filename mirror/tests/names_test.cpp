/*
 * Checks the rules that sort file and folder names, mostly by tables of names chosen on either
 * side of a limit. The name tests work on text alone; only the cache marker test builds real
 * folders, because that answer depends on what a folder contains.
 */
#include "watch/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace tg::mirror::watch {
namespace {

using testing::Scratch;

// Device names are refused in any letter case and with an extension, but only as the whole base
// name: "com10" and "LPT" without a digit pass, "COM0" does not.
TEST(Names, ShelfFolderNames) {
  // The limit is 255 UTF-16 units, not characters: 254 letters and the tree make 255 characters
  // but 254 + 2 = 256 units, and are refused.
  const std::string longest(255, 'a');
  const struct {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps all 5 bytes
    // instead of ending at "nul".
    std::string name;
    bool accepted;
  } rows[] = {
      {"Notes", true},
      {"Work notes 2024", true},
      {"caf\xC3\xA9", true},
      {"CONSOLE", true},  // begins with a device name but is not one
      {"com10", true},
      {"LPT", true},
      {"a.b", true},
      {longest, true},
      {longest + "a", false},                               // 256 UTF-16 units
      {std::string(127, 'a') + "\xF0\x9F\x8C\xB3", true},   // 129 units
      {std::string(254, 'a') + "\xF0\x9F\x8C\xB3", false},  // 256 units: the tree counts 2
      {"", false},
      {".hidden", false},
      {"a.", false},
      {"a ", false},
      {"tab\tname", false},
      {std::string("nul\0x", 5), false},
      {"a\"b", false},
      {"a*b", false},
      {"a/b", false},
      {"a:b", false},
      {"a<b", false},
      {"a>b", false},
      {"a?b", false},
      {"a\\b", false},
      {"a|b", false},
      {"\xFF\xFE", false},  // not UTF-8
      {"CON", false},
      {"con.txt", false},
      {"Com1 .md", false},       // the base "Com1 " loses its trailing blank
      {"LPT\xC2\xB9", false},    // LPT¹
      {"com\xC2\xB3.x", false},  // com³
      {"aux", false},
      {"NuL", false},
      {"conin$", false},
      {"CONOUT$.log", false},
      {"con\xC4\xB1n$", false},  // the dotless i upper-cases to I
      {"COM0", false},
      {"LPT9", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_shelf_folder_name(row.name), row.accepted) << row.name;
  }
}

// The three answers are independent, and letter case is ignored. A backup mark needs a name around
// it: "old~" and "#a#" are skipped, "~" and "##" are not.
TEST(Names, SkippedAndNoteNames) {
  const struct {
    const char* name;
    bool skipped_folder;
    bool skipped_file;
    bool note;
  } rows[] = {
      {"node_modules", true, false, false},
      {"Node_Modules", true, false, false},
      {"__PYCACHE__", true, false, false},
      {"bower_components", true, false, false},
      {"node_modules2", false, false, false},
      {"~$report.docx", false, true, false},
      {"~$plan.md", false, true, true},  // a note name too: the scan tests skipping first
      {"x.TMP", false, true, false},
      {".tmp", false, true, false},
      {"old~", false, true, false},
      {"~", false, false, false},
      {"#a#", false, true, false},
      {"#a", false, false, false},
      {"##", false, false, false},
      {"a.md", false, false, true},
      {"A.MD", false, false, true},
      {".md", false, false, true},
      {"notes.txt", false, false, true},
      {"notes.TxT", false, false, true},
      {"md", false, false, false},
      {"a.markdown", false, false, false},
      {"a.md.bak", false, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_skipped_folder_name(row.name), row.skipped_folder) << row.name;
    EXPECT_EQ(is_skipped_file_name(row.name), row.skipped_file) << row.name;
    EXPECT_EQ(is_note_file_name(row.name), row.note) << row.name;
  }
}

// Only the exact name counts, in any letter case. A trailing blank, a suffix or an accented letter
// makes it an ordinary name.
TEST(Names, TrashNames) {
  for (const char* name : {".trash", ".TRASH", ".Trash", ".tRaSh"}) {
    EXPECT_TRUE(is_trash_name(name)) << name;
  }
  for (const char* name :
       {"trash", ".trash ", ".trash2", ".tras", "", ".tr\xc3\xa1sh", ".Trash-0"}) {
    EXPECT_FALSE(is_trash_name(name)) << name;
  }
}

TEST(Names, CacheMarkerFolders) {
  Scratch scratch;
  scratch.write("tagged/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  scratch.write("venv/pyvenv.cfg", "home = /usr/bin");
  scratch.mkdir("folder_named_marker/pyvenv.cfg");
  scratch.mkdir("linked");
  // The target is relative to the link's own folder and does exist, so the refusal below comes
  // from the marker being a link and not from a dangling one. A folder bearing the marker's name
  // is refused as well.
  ASSERT_EQ(symlink("../venv/pyvenv.cfg", scratch.path("linked/pyvenv.cfg").c_str()), 0);
  scratch.write("plain/notes.md", "n");
  EXPECT_TRUE(is_cache_marker_folder(scratch.path("tagged")));
  EXPECT_TRUE(is_cache_marker_folder(scratch.path("venv")));
  EXPECT_FALSE(is_cache_marker_folder(scratch.path("folder_named_marker")));
  EXPECT_FALSE(is_cache_marker_folder(scratch.path("linked")));
  EXPECT_FALSE(is_cache_marker_folder(scratch.path("plain")));
  // A folder that does not exist answers false like any unmarked one.
  EXPECT_FALSE(is_cache_marker_folder(scratch.path("missing")));
}

}  // namespace
}  // namespace tg::mirror::watch
