/*
 * Checks who owns a folder, whether it may become the mirror's root, and how registering and
 * unregistering it change the records. A registration leaves a shell record, a filter record and a
 * line in the bookmarks file, and the tests look at all three. Ownership is decided from the
 * filter's name and the shell id together, and that verdict guards the checks, registration and
 * removal. A connected provider blocks both registering and unregistering until it lets go.
 */
#include "sync_root/sync_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace tg::mirror::sync_root {
namespace {

using testing::Scratch;
using Kind = OwnerVerdict::Kind;

// Computed during static initialisation, before any test runs, so the id must be available without
// setup.
const std::string kOurs = *sync_root_id();

// The effective user id is part of the id, so two users get different ones: for user 1000 the
// middle part is `S-1-22-1-1000`.
TEST(SyncRoot, IdIsTheProviderTheUserAndMirror) {
  EXPECT_EQ(kOurs, "TesselGrove!S-1-22-1-" + std::to_string(geteuid()) + "!Mirror");
}

// A filter with another name wins over any id, even ours. When the filter is ours or has no name,
// the id decides, and our filter without an id still counts as ours. An owner is shown by the part
// of its id before the first `!`, so `Other!S-1!x` becomes `Other`; an id without one is shown
// whole.
TEST(SyncRoot, OtherProviderNameTable) {
  struct Case {
    const char* name;
    std::optional<FolderOwner> owner;
    OwnerVerdict verdict;
  };
  std::string upper = kOurs;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const auto filter = [](std::string name) {
    return FilterRootInfo{std::move(name), 0, true, true};
  };
  const Case cases[] = {
      {"no owner", std::nullopt, {Kind::nobody, ""}},
      {"explorer id ours", FolderOwner{std::nullopt, kOurs}, {Kind::ours, ""}},
      {"explorer id ours in other case", FolderOwner{std::nullopt, upper}, {Kind::ours, ""}},
      {"explorer id of another", FolderOwner{std::nullopt, "Other!S-1!x"}, {Kind::other, "Other"}},
      {"explorer id without a bang", FolderOwner{std::nullopt, "Whole"}, {Kind::other, "Whole"}},
      {"our filter alone", FolderOwner{filter("TesselGrove"), std::nullopt}, {Kind::ours, ""}},
      {"our filter in other case", FolderOwner{filter("tesselgrove"), kOurs}, {Kind::ours, ""}},
      {"our filter, another id",
       FolderOwner{filter("TesselGrove"), "Else!1"},
       {Kind::other, "Else"}},
      {"nameless filter, our id", FolderOwner{filter(""), kOurs}, {Kind::ours, ""}},
      {"nameless filter, another id", FolderOwner{filter(""), "Else!1"}, {Kind::other, "Else"}},
      {"nameless filter alone",
       FolderOwner{filter(""), std::nullopt},
       {Kind::other, "a provider that gives no name"}},
      {"another filter, our id", FolderOwner{filter("Box"), kOurs}, {Kind::other, "Box"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(other_provider_name(c.owner, kOurs), c.verdict) << c.name;
  }
}

// Trailing slashes go, except that the root keeps one. Letters are lowered beyond ASCII too. Bytes
// that are not valid UTF-8 are kept: the stray `\xC3` is copied alone, and the `X` after it is
// still lowered.
TEST(SyncRoot, NormalizeRootPathTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/", "/"},
      {"///", "/"},
      {"/Home/Some/TesselGrove/", "/home/some/tesselgrove"},
      {"/home/ÄÖ/Σ", "/home/äö/σ"},
      {std::string("/a/\xff\xC3X"), std::string("/a/\xff\xC3x")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_root_path(c.in), c.out) << c.in;
}

// Records and bookmarks in the scratch folder, never the user's.
struct Roots {
  // Neither place is created here, so a test that does not make the folders also checks that
  // registering copes without them.
  explicit Roots(const Scratch& s)
      : roots(cloudfiles::Places{s.path("data/tessel-cloudfiles"),
                                 s.path("config/gtk-3.0/bookmarks")}) {}
  cloudfiles::SyncRoots roots;
};

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SyncRoot, CheckMirrorFolderTexts) {
  Scratch s;
  Roots r(s);
  EXPECT_EQ(check_mirror_folder(r.roots, "/").error(), "the folder has no parent");
  // A folder not made yet passes when its parent is fine.
  EXPECT_TRUE(check_mirror_folder(r.roots, s.path("not-yet")));
  // The root is registered first because the next two checks depend on it: a folder inside it is
  // refused although the provider around it is ours, while the root itself may be chosen again.
  ASSERT_TRUE(register_sync_root(r.roots, s.path("Root"), "Tessel Grove", "icon", "1.0"));
  EXPECT_EQ(check_mirror_folder(r.roots, s.path("Root/inner")).error(),
            "the folder is inside another provider's folder (TesselGrove)");
  EXPECT_TRUE(check_mirror_folder(r.roots, s.path("Root")));
  ASSERT_TRUE(r.roots.register_filter({s.path("Theirs"), "Box", "1", "x", {}}));
  EXPECT_EQ(check_mirror_folder(r.roots, s.path("Theirs")).error(),
            "the folder is already another provider's folder (Box)");
  // `struct` is needed because a function has the same name. The check runs only where /dev/shm
  // really is tmpfs, as other machines may mount something else there.
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994) {  // tmpfs
    EXPECT_EQ(check_mirror_folder(r.roots, "/dev/shm/TesselGrove").error(),
              "the folder is on tmpfs, not ext4");
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's own error text after it is left open.
  EXPECT_EQ(check_mirror_folder(r.roots, s.path("missing/deeper/Root"))
                .error()
                .rfind("the folder's parent: ", 0),
            0u);
  // A link in the folder's place, to a real folder or to nothing, is refused plainly.
  s.mkdir("Elsewhere");
  ASSERT_EQ(symlink(s.path("Elsewhere").c_str(), s.path("Linked").c_str()), 0);
  // If the dangling link were followed, it would look like a folder not made yet, which is
  // allowed, so the link itself has to be noticed.
  ASSERT_EQ(symlink(s.path("nowhere").c_str(), s.path("Dangling").c_str()), 0);
  for (const char* name : {"Linked", "Dangling"}) {
    EXPECT_EQ(check_mirror_folder(r.roots, s.path(name)).error(), kLinkedText) << name;
    EXPECT_EQ(register_sync_root(r.roots, s.path(name), "Tessel Grove", "icon", "1.0").error(),
              kLinkedText)
        << name;
  }
}

TEST(SyncRoot, RegisteringTwiceKeepsOneOfEachAndOtherBookmarks) {
  Scratch s;
  Roots r(s);
  s.mkdir("config/gtk-3.0");
  const std::string others = "file:///home/x/Music Music\nsmb://server/share\n";
  s.write("config/gtk-3.0/bookmarks", others);
  // The space and the `#` must be escaped in the bookmark's address, as `%20` and `%23`, while the
  // label after it stays plain.
  const std::string root = s.path("Tessel Grove#");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(register_sync_root(r.roots, root, "Tessel Grove", "icon", "1.0"));
  }
  ASSERT_EQ(r.roots.shell_roots().size(), 1u);
  EXPECT_EQ(r.roots.shell_roots()[0].id, kOurs);
  EXPECT_EQ(r.roots.shell_roots()[0].display_name, "Tessel Grove");
  ASSERT_EQ(r.roots.filter_roots().size(), 1u);
  EXPECT_EQ(r.roots.filter_roots()[0].identity, kOurs);
  const std::string line = cloudfiles::bookmark_line(root, "Tessel Grove");
  EXPECT_NE(line.find("Tessel%20Grove%23 Tessel Grove"), std::string::npos) << line;
  EXPECT_EQ(slurp(s.path("config/gtk-3.0/bookmarks")), others + line + "\n");
  EXPECT_TRUE(is_registered_as_ours(r.roots, root));
  // Letter case counts here, unlike in `normalize_root_path`, because on a case-sensitive file
  // system these are two different folders.
  EXPECT_FALSE(is_registered_as_ours(r.roots, s.path("tessel grove#"))) << "byte for byte";
  EXPECT_EQ(*folder_owner_name(r.roots, root), "TesselGrove");

  ASSERT_TRUE(unregister_sync_root(r.roots, root));
  EXPECT_TRUE(r.roots.shell_roots().empty());
  EXPECT_TRUE(r.roots.filter_roots().empty());
  EXPECT_EQ(slurp(s.path("config/gtk-3.0/bookmarks")), others);
  EXPECT_FALSE(is_registered_as_ours(r.roots, root));
}

TEST(SyncRoot, RegisteringAndUnregisteringLeavesTheBookmarksByteForByte) {
  // Whatever way the file ends, it ends that way again; the line goes after the others.
  for (const std::string others :
       {"", "\n", "file:///a A\n", "file:///a A", "file:///a A\nsmb://b", "x\n\n", "x\r\ny"}) {
    // Each pass gets the same path, since the folder is named after the test and the process;
    // building it inside the loop empties it between cases.
    Scratch s;
    Roots r(s);
    s.mkdir("config/gtk-3.0");
    // The empty case starts with no bookmarks file at all.
    if (!others.empty()) s.write("config/gtk-3.0/bookmarks", others);
    const std::string root = s.path("Tessel Grove");
    ASSERT_TRUE(register_sync_root(r.roots, root, "Tessel Grove", "icon", "1.0"));
    const std::string line = cloudfiles::bookmark_line(root, "Tessel Grove");
    const bool open_end = !others.empty() && others.back() != '\n';
    EXPECT_EQ(slurp(s.path("config/gtk-3.0/bookmarks")),
              open_end ? others + "\n" + line : others + line + "\n")
        << others;
    ASSERT_TRUE(unregister_sync_root(r.roots, root));
    EXPECT_EQ(slurp(s.path("config/gtk-3.0/bookmarks")), others) << others;
  }
}

TEST(SyncRoot, UnregisteringANobodysFolderStillRemovesOurRecordElsewhere) {
  Scratch s;
  Roots r(s);
  ASSERT_TRUE(register_sync_root(r.roots, s.path("Elsewhere"), "Tessel Grove", "icon", "1.0"));
  ASSERT_TRUE(r.roots.register_filter({s.path("Theirs"), "Box", "1", "x", {}}));
  ASSERT_TRUE(unregister_sync_root(r.roots, s.path("Nobody")));
  EXPECT_TRUE(r.roots.shell_roots().empty());
  // Another provider's record stays, and its folder is not ours to unregister.
  ASSERT_EQ(r.roots.filter_roots().size(), 2u);
  EXPECT_EQ(unregister_sync_root(r.roots, s.path("Theirs")).error(),
            "the folder is another provider's folder (Box), left as it is");
  EXPECT_EQ(r.roots.filter_roots().size(), 2u);
}

TEST(SyncRoot, AConnectedProviderKeepsTheRegistration) {
  Scratch s;
  Roots r(s);
  const std::string root = s.path("Root");
  ASSERT_TRUE(register_sync_root(r.roots, root, "Tessel Grove", "icon", "1.0"));
  {
    // The connection lasts as long as `held`, so the block's end releases it and the last
    // unregistering can succeed.
    auto held = r.roots.connect(root);
    ASSERT_TRUE(held);
    EXPECT_EQ(r.roots.connect(root).error().cond, cloudfiles::Cond::already_connected);
    EXPECT_TRUE(provider_connected(filter_sync_root_info(r.roots, root)->provider_status));
    EXPECT_EQ(unregister_sync_root(r.roots, root).error(), kConnectedText);
    EXPECT_EQ(register_sync_root(r.roots, root, "Tessel Grove", "icon", "1.0").error(),
              kConnectedText);
    // Both refusals must leave the records as they were, not half removed.
    EXPECT_TRUE(is_registered_as_ours(r.roots, root));
  }
  EXPECT_TRUE(unregister_sync_root(r.roots, root));
}

}  // namespace
}  // namespace tg::mirror::sync_root
