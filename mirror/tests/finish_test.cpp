/*
 * Exercises the calls that finish a shelf's work on real files: copying contents into a store,
 * settling write bits in the trash, and restoring, cleaning or confirming entries. Each test
 * writes files under `root`, names them to the shelf by id or by their name in `.staging`, and
 * then checks both the answer and what is left on disk. Calls within a test share one scratch
 * folder and build on each other, so a refused call must leave its entry usable for the next one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "staging/shelf_folder.h"
#include "staging/staged_names.h"
#include "staging_support.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

namespace fs = std::filesystem;
using sys::DiskRefusal;
using testing::AsDesktopUser;
using testing::FaultScript;
using testing::ShelfFixture;

// Contents are stored under this lowercase hex hash, so it serves both as the identity passed to a
// take and as the file name to look for in `store`.
std::string identity_of(const std::string& bytes) {
  return sys::hex_lower(sys::sha256(bytes));
}

// Folds a byte count or an error into one string, so one comparison covers both: a take of 1000
// bytes reads "1000".
std::string taken(const Result<std::uint64_t>& answer) {
  return answer ? std::to_string(*answer) : answer.error();
}

// Reads the owner's write bit instead of trying a write, because root may write whatever the mode
// says. A path that stat cannot reach also answers false.
bool writable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// The store folder is made before the shelf is told of it, and the size limit is 1000 bytes.
struct Carried : ShelfFixture {
  Carried() {
    scratch.mkdir("store");
    shelf->carry_files(CarriedFiles{scratch.path("store"), 1000});
  }
  // A staged note of shelf `shelf_id` promising `promised`, holding `holds`.
  std::string stage(const std::string& shelf_id, const std::string& promised,
                    const std::string& holds) {
    // The name carries the digest of `promised` while the file gets `holds`; different values make
    // an entry that looks edited after it was staged.
    const std::string name =
        staged_name(shelf_id, "n1", sys::short_digest(promised), shelf->next_tag(), "a.md");
    scratch.write("root/.staging/" + name, holds);
    return name;
  }
};

TEST(ShelfFolderFinish, TakingIntoTheStore) {
  AsDesktopUser desktop;
  Carried f;
  auto& s = f.scratch;
  // One file exactly at the limit and one a byte past it: the limit itself is still accepted.
  const std::string fits(1000, 'a');
  const std::string over(1001, 'b');
  s.write("root/Notes/fits.png", fits);
  s.write("root/Notes/over.png", over);
  s.write("root/Notes/other.png", "other");
  s.write("store/" + identity_of("same"), "same");
  s.write("root/Notes/same.png", "same");

  EXPECT_EQ(taken(f.shelf->take_file(f.id("root/Notes/fits.png"), identity_of(fits))), "1000");
  EXPECT_EQ(s.read("store/" + identity_of(fits)), fits);
  EXPECT_EQ(taken(f.shelf->take_file(f.id("root/Notes/over.png"), identity_of(over))),
            "past the size a file may be");
  // Contents already stored are hashed and nothing is written.
  const auto before = fs::last_write_time(s.path("store/" + identity_of("same")));
  // The answer is still the size, 4 bytes, though the store already has these contents.
  EXPECT_EQ(taken(f.shelf->take_file(f.id("root/Notes/same.png"), identity_of("same"))), "4");
  EXPECT_EQ(fs::last_write_time(s.path("store/" + identity_of("same"))), before);
  // The file holds "other", so it is refused even though the store does have contents under the
  // identity given.
  EXPECT_EQ(taken(f.shelf->take_file(f.id("root/Notes/other.png"), identity_of("same"))),
            "changed");
  EXPECT_EQ(taken(f.shelf->take_file(std::string(32, '0'), identity_of("x"))).substr(0, 6),
            "open: ");
  // A temporary's name is refused here although it carries this shelf's id.
  EXPECT_EQ(taken(f.shelf->take_staged("tmp~Shelf1~0", identity_of("x"))),
            "not this shelf's entry");
  EXPECT_EQ(taken(f.shelf->take_staged(f.stage("Shelf2", "w", "w"), identity_of("w"))),
            "not this shelf's entry");
  EXPECT_EQ(taken(f.shelf->take_staged(f.stage("Shelf1", "w", "w"), identity_of("w"))), "1");

  // Edited while it is copied: refused, and nothing is left in the store.
  s.write("root/Notes/edited.png", "before");
  FaultScript script;
  // Rewrites the file from inside a read. Both texts are six bytes long, so the size alone would
  // not show the edit.
  script.on(
      {sys::faults::Call::read, "", 0, 1, [&] { s.write("root/Notes/edited.png", "after!"); }});
  {
    sys::faults::ScopedHook hook(script);
    EXPECT_EQ(taken(f.shelf->take_file(f.id("root/Notes/edited.png"), identity_of("before"))),
              "the bytes changed while they were copied");
  }
  for (const std::string& name : s.names("store")) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_NE(name, identity_of("before"));
  }

  // This shelf was never given a store, so even a matching file is refused.
  ShelfFixture plain;
  plain.scratch.write("root/Notes/x.png", "x");
  EXPECT_EQ(taken(plain.shelf->take_file(plain.id("root/Notes/x.png"), identity_of("x"))),
            "files are not carried");
}

TEST(ShelfFolderFinish, SettleKeepsTheTrashRule) {
  AsDesktopUser desktop;
  ShelfFixture f;
  auto& s = f.scratch;
  s.write("root/Notes/out.md", "o");
  s.write("root/Notes/.trash/in.md", "i");
  s.write("root/Notes/.trash/locked.md", "l");
  fs::permissions(s.path("root/Notes/.trash/locked.md"), fs::perms::owner_write,
                  fs::perm_options::remove);
  const std::string out = f.id("root/Notes/out.md");
  const std::string in = f.id("root/Notes/.trash/in.md");
  const std::string locked = f.id("root/Notes/.trash/locked.md");
  // The last id is one character short; the good ids beside it must still be settled.
  f.shelf->settle({out, in, in.substr(1)}, {locked});
  EXPECT_TRUE(writable(s.path("root/Notes/out.md")));
  EXPECT_FALSE(writable(s.path("root/Notes/.trash/in.md")));
  EXPECT_FALSE(writable(s.path("root/Notes/.trash/locked.md")));
  f.shelf->settle({}, {});
  EXPECT_FALSE(writable(s.path("root/Notes/.trash/in.md")));
}

TEST(ShelfFolderFinish, RestoreAndClean) {
  AsDesktopUser desktop;
  Carried f;
  auto& s = f.scratch;
  s.write("root/Notes/taken.md", "there");
  const std::string a = f.stage("Shelf1", "words", "words");
  // A refused restore leaves the staged entry in place, which is why `a` can be tried again below.
  EXPECT_EQ(f.shelf->restore_staged(a, "taken.md"), DiskRefusal::exists);
  EXPECT_TRUE(s.exists("root/.staging/" + a));
  // The trash name is refused in capitals too.
  EXPECT_EQ(f.shelf->restore_staged(a, ".TRASH"), DiskRefusal::invalid_name);
  EXPECT_EQ(f.shelf->restore_staged(f.stage("Shelf2", "w", "w"), "b.md"), DiskRefusal::outside);
  EXPECT_EQ(f.shelf->restore_staged(a, "back.md"), std::nullopt);
  EXPECT_EQ(s.read("root/Notes/back.md"), "words");
  EXPECT_FALSE(s.exists("root/.staging/" + a));

  const std::string edited = f.stage("Shelf1", "promised", "edited since");
  // Without its write bit, the entry also shows that a forced clean removes a read-only file.
  fs::permissions(s.path("root/.staging/" + edited), fs::perms::owner_write,
                  fs::perm_options::remove);
  // The contents no longer match the digest in the name, so only the forced call below may delete
  // them.
  EXPECT_EQ(f.shelf->clean_staged(edited, false), DiskRefusal::changed);
  EXPECT_TRUE(s.exists("root/.staging/" + edited));
  EXPECT_EQ(f.shelf->clean_staged(edited, true), std::nullopt);
  EXPECT_FALSE(s.exists("root/.staging/" + edited));
  const std::string kept = f.stage("Shelf1", "same", "same");
  EXPECT_EQ(f.shelf->clean_staged(kept, false), std::nullopt);
  EXPECT_EQ(f.shelf->clean_staged("../x", true), DiskRefusal::outside);

  const std::string temp = temp_name("Shelf1", f.shelf->next_tag());
  s.write("root/.staging/" + temp, "t");
  {
    // The open writer makes the temporary busy; once this scope closes it, the same clean
    // succeeds.
    std::ofstream held(s.path("root/.staging/" + temp), std::ios::app);
    EXPECT_EQ(f.shelf->clean_staged(temp, false), DiskRefusal::busy);
  }
  EXPECT_EQ(f.shelf->clean_staged(temp_name("Shelf2", "1"), false), DiskRefusal::outside);
  EXPECT_EQ(f.shelf->clean_staged(temp, false), std::nullopt);
  EXPECT_FALSE(s.exists("root/.staging/" + temp));
}

TEST(ShelfFolderFinish, ConfirmLeavesEverythingInAFolderOpenedDisconnected) {
  ShelfFixture f;
  f.scratch.write("root/Notes/a.md", "a");
  // The id is real and the contents match, yet the answer is the same as for the made-up id below.
  EXPECT_EQ(f.shelf->confirm(f.id("root/Notes/a.md"), identity_of("a")), sys::ConfirmOutcome::left);
  EXPECT_EQ(f.shelf->confirm(std::string(32, '0'), identity_of("a")), sys::ConfirmOutcome::left);
}

}  // namespace
}  // namespace tg::mirror::staging
