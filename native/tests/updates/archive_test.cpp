// The release archive: what is taken and written, and every hostile or broken archive refused
// before anything is written.
#include "updates/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "updates/fixtures.h"

namespace tg::updates {
namespace {

using namespace fixture;  // NOLINT: the fixtures' builders
using ::testing::HasSubstr;

// A view without a copy: the string must outlive every use of the span.
std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Unpacks into a fresh folder; answers its tree.
std::map<std::string, std::string> unpacked(const std::string& archive, Scratch& scratch) {
  // The work has two steps: read_archive judges the whole archive from its bytes alone, and unpack
  // then writes the plan, taking the same bytes again for the contents.
  auto plan = read_archive(span_of(archive));
  EXPECT_TRUE(plan) << plan.error();
  // A function that returns a value cannot use ASSERT, so a refused archive is reported above and
  // answered as an empty tree.
  if (!plan) return {};
  const auto into = scratch.path() / "into";
  std::filesystem::create_directory(into);
  // unpack is handed an open folder and not a path; the descriptor stays the caller's to close.
  const int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto done = unpack(*plan, span_of(archive), fd);
  ::close(fd);
  EXPECT_TRUE(done) << done.error();
  return tree_of(into);
}

TEST(UpdateArchive, TakesFilesFoldersAndInsideLinksInEveryNameForm) {
  Scratch scratch;
  // The ustar form splits a long path into two header fields, joined here as "share/doc" + "/" +
  // "deep.txt".
  TarItem prefixed = file("deep.txt", "under a prefix");
  prefixed.prefix = "share/doc";
  // The GNU form puts a long name into an entry of its own, type 'L', whose data is the name with
  // one closing NUL. It names the entry right after it, so "short-name" never appears in the tree.
  TarItem gnu_long;
  gnu_long.name = "././@LongLink";
  gnu_long.type = 'L';
  gnu_long.data = "share/" + std::string(120, 'g') + std::string(1, '\0');
  // The length is given because the magic ends in a NUL, at which a string built from the bare
  // literal would stop.
  gnu_long.magic = std::string("ustar  \0", 8);
  TarItem gnu_body = file("short-name", "long by GNU");
  gnu_body.magic = gnu_long.magic;
  // The order matters: the pax record and the GNU long name each apply to the entry that follows
  // them. The "./" entry stands for the target folder itself and adds nothing to the tree.
  const std::string archive = tar({
      folder("./"),
      file("./TesselGrove", "#!/bin/sh\n", 0755),
      folder("lib/"),
      file("lib/libx.so", "elf", 0700),
      file("implied/parent/file", "parents made"),
      prefixed,
      pax(pax_record("path", "share/" + std::string(150, 'p'))),
      file("cut-short", "long by pax"),
      gnu_long,
      gnu_body,
      link("lib/libx.so.1", "libx.so"),
      link("docs", "share/doc"),
      link("here", "."),
      link("lib/up", "../implied/parent/file"),
  });
  // In these values "d" is a folder, "fx:" an executable file, "f-:" a plain one and "l:" a link
  // with its target. "implied" and "share" have no entry of their own in the archive and are made
  // as parents. "lib/up" may use ".." because from "lib" it leads to "implied/parent/file", still
  // inside the folder.
  const std::map<std::string, std::string> expected = {
      {"TesselGrove", "fx:#!/bin/sh\n"},
      {"lib", "d"},
      {"lib/libx.so", "fx:elf"},
      {"implied", "d"},
      {"implied/parent", "d"},
      {"implied/parent/file", "f-:parents made"},
      {"share", "d"},
      {"share/doc", "d"},
      {"share/doc/deep.txt", "f-:under a prefix"},
      {"share/" + std::string(150, 'p'), "f-:long by pax"},
      {"share/" + std::string(120, 'g'), "f-:long by GNU"},
      {"lib/libx.so.1", "l:libx.so"},
      {"docs", "l:share/doc"},
      {"here", "l:."},
      {"lib/up", "l:../implied/parent/file"},
  };
  EXPECT_EQ(unpacked(archive, scratch), expected);
}

// Release archives are made with the system's tar; both of its formats are read.
TEST(UpdateArchive, TakesWhatGnuTarMakesOfAnInstallFolder) {
  Scratch scratch;
  const auto folder = scratch.path() / "release";
  write_file(folder / "TesselGrove", "#!/bin/sh\n", std::filesystem::perms(0755));
  // The name alone is 158 bytes, more than the 100 of a tar header's name field, so each format
  // has to use its own extension for long names.
  write_file(folder / "lib" / ("long-" + std::string(150, 'n') + ".so"), "library");
  write_file(folder / "share" / "notes.txt", "text");
  std::filesystem::create_symlink("../lib", folder / "share" / "lib");
  // Taken with the same function as the unpacked tree, so kinds, contents and link targets are
  // compared alike.
  const auto expected = tree_of(folder);
  for (const char* format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const auto archive_path = scratch.path() / (std::string(format) + ".tar");
    const std::string command = "tar --format=" + std::string(format) + " -C '" + folder.string() +
                                "' -cf '" + archive_path.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Each format needs a new folder, because unpacking does not write over what the first one
    // left.
    Scratch into;
    EXPECT_EQ(unpacked(read_text(archive_path), into), expected);
  }
}

// The archive itself is fine and its plan is accepted; the clash exists only in the target folder,
// so it is unpack that must fail and leave the old file whole.
TEST(UpdateArchive, WritesNothingOverAnEntryThatIsAlreadyThere) {
  Scratch scratch;
  const std::string archive = tar({file("a", "new")});
  auto plan = read_archive(span_of(archive));
  ASSERT_TRUE(plan);
  write_file(scratch.path() / "a", "old");
  const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto done = unpack(*plan, span_of(archive), fd);
  ::close(fd);
  ASSERT_FALSE(done);
  EXPECT_EQ(read_text(scratch.path() / "a"), "old");
}

// Each refusal comes from read_archive, which is given bytes and no folder, so nothing can have
// been written by then.
TEST(UpdateArchive, RefusesHostileAndBrokenArchivesBeforeWriting) {
  // Starts as a symbolic link entry and is turned into a hard link by its type; the entries below
  // are made the same way from plain files.
  TarItem hard = link("h", "TesselGrove");
  hard.type = '1';
  TarItem char_device = file("tty", "");
  char_device.type = '3';
  TarItem block_device = file("sda", "");
  block_device.type = '4';
  TarItem pipe = file("fifo", "");
  pipe.type = '6';
  TarItem sparse = file("sparse", "");
  sparse.type = 'S';
  TarItem bad_sum = file("a", "x");
  bad_sum.break_checksum = true;
  TarItem bad_octal = file("a", "x");
  bad_octal.size_field = "00000000001x";
  TarItem too_big = file("a", "x");
  // Eleven octal sevens are a valid number, 8'589'934'591, so this is refused for passing the
  // archive's end and not for its digits.
  too_big.size_field = "77777777777";
  TarItem v7 = file("a", "x");
  v7.magic = std::string(8, '\0');
  TarItem long_with_tail;
  long_with_tail.name = "././@LongLink";
  long_with_tail.type = 'L';
  // A reader that stops at the NUL would see "..", one that goes on would see a longer name. The
  // name is refused because of the NUL, whichever reading would follow.
  long_with_tail.data = std::string("..") + '\0' + "x";
  long_with_tail.magic = std::string("ustar  \0", 8);
  // A global header applies to the entries after it and not just to the next one, so a path in it
  // would rename them all.
  TarItem global = pax(pax_record("path", "elsewhere"));
  global.type = 'g';

  struct Case {
    const char* name;
    std::string archive;
    const char* reason;
  };
  // An entry's path may hold no ".." at all, not even in "a/../x", which would end up inside. The
  // pax cases each break one thing: "90 path=x\n" is 10 bytes long but claims 90, while "11
  // path=abc" counts its 11 bytes correctly and lacks only the newline. Clashes between a link and
  // the files below it are tried in both orders, since the archive may name either first.
  const std::vector<Case> cases = {
      {"an absolute path", tar({file("/etc/x", "x")}), "has an absolute path"},
      {"../x", tar({file("../x", "x")}), "has \"..\" in its path"},
      {"a .. inside", tar({file("a/../../x", "x")}), "has \"..\" in its path"},
      {"a .. that stays inside", tar({file("a/../x", "x")}), "has \"..\" in its path"},
      {"a pax path with ..", tar({pax(pax_record("path", "../x")), file("ok", "x")}),
       "has \"..\" in its path"},
      {"a link out by ..", tar({link("l", "../out")}), "points out of the folder"},
      {"a deeper link out", tar({link("a/l", "../../x")}), "points out of the folder"},
      {"a link to an absolute path", tar({link("l", "/etc/passwd")}), "points out of the folder"},
      {"a link with no target", tar({link("l", "")}), "has no target"},
      {"a link through a link", tar({folder("d"), link("l1", "d"), link("l2", "l1/x")}),
       "points through another link"},
      {"a link to a link", tar({file("f", "x"), link("l1", "f"), link("l2", "l1")}),
       "points through another link"},
      {"a pax link target out", tar({pax(pax_record("linkpath", "../../x")), link("l", "ok")}),
       "points out of the folder"},
      {"a file below a link", tar({folder("d"), link("l", "d"), file("l/x", "x")}),
       "lies below a link"},
      {"a link above an earlier file", tar({folder("d"), file("l/x", "x"), link("l", "d")}),
       "both a folder and another kind"},
      {"a file below a file", tar({file("a", "x"), file("a/b", "y")}), "lies below a file"},
      {"a hard link", tar({file("TesselGrove", "x"), hard}), "is a hard link"},
      {"a character device", tar({char_device}), "is a device"},
      {"a block device", tar({block_device}), "is a device"},
      {"a pipe", tar({pipe}), "is a pipe"},
      {"a sparse file", tar({sparse}), "kind that is not taken"},
      {"the same file twice", tar({file("a", "1"), file("a", "2")}), "appears twice"},
      {"the same file under two spellings", tar({file("a", "1"), file("./a", "2")}),
       "appears twice"},
      {"a folder twice", tar({folder("d"), folder("d/")}), "appears twice"},
      {"a file where a folder is", tar({folder("d"), file("d", "x")}), "appears twice"},
      {"a pax path with a NUL",
       tar({pax(pax_record("path", std::string("ok") + '\0' + "/../../x")), file("a", "x")}),
       "pax path holds a NUL"},
      {"a pax link target with a NUL",
       tar({pax(pax_record("linkpath", std::string("..") + '\0' + "x")), link("l", "a")}),
       "pax linkpath holds a NUL"},
      {"a pax length that overflows",
       tar({pax("99999999999999999999999999 path=x\n"), file("a", "x")}), "pax record"},
      {"a pax length past its header", tar({pax("90 path=x\n"), file("a", "x")}),
       "does not fit its header"},
      {"a pax length of zero", tar({pax("0 path=x\n"), file("a", "x")}), "pax record"},
      {"a pax record without its newline", tar({pax("11 path=abc"), file("a", "x")}),
       "pax record is broken"},
      {"a pax size past the end", tar({pax(pax_record("size", "99999999")), file("a", "x")}),
       "larger than the archive"},
      {"a global header naming a path", tar({global, file("a", "x")}), "global pax header"},
      {"a GNU long name with a tail", tar({long_with_tail, file("a", "x")}),
       "long name holds a NUL"},
      {"a broken checksum", tar({bad_sum}), "checksum does not match"},
      {"a size that is not octal", tar({bad_octal}), "size is not an octal number"},
      {"a size past the end", tar({too_big}), "larger than the archive"},
      {"no ustar magic", tar({v7}), "not a ustar or GNU tar archive"},
      {"no end blocks", tar({file("a", "x")}, false), "ends before its end blocks"},
      {"bytes after the end", tar({file("a", "x")}) + "trailing", "bytes after its end"},
      {"a header naming nothing at the end", tar({pax(pax_record("path", "a"))}),
       "last header names nothing"},
      {"empty", "", "ends before its end blocks"},
      {"a name part over 255 bytes",
       tar({pax(pax_record("path", std::string(256, 'n'))), file("a", "x")}),
       "name part over 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = read_archive(span_of(c.archive));
    // Stops the whole test at the first archive that is accepted, because there is no error to
    // look at then.
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("the update's archive is refused: "));
    // Checking the reason as well keeps a case from passing because the archive was refused for
    // something else.
    EXPECT_THAT(refused.error(), HasSubstr(c.reason));
  }
}

TEST(UpdateArchive, RefusesTooDeepAndTooManyEntries) {
  std::string deep;
  // Runs once more than the bound, so the path has kDepthBound + 1 folders above its file. Each
  // part is a single letter, which keeps the limit on a part's length out of play.
  for (std::size_t i = 0; i <= kDepthBound; ++i) deep += "d/";
  // The path travels in a pax record, so its length does not depend on the header's name field.
  auto refused = read_archive(span_of(tar({pax(pax_record("path", deep + "f")), file("a", "x")})));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("too deep"));

  std::vector<TarItem> many;
  // One entry more than the bound, each with its own name so that the archive is not refused for a
  // repeated entry.
  for (std::size_t i = 0; i <= kEntryBound; ++i) many.push_back(folder("f" + std::to_string(i)));
  refused = read_archive(span_of(tar(many)));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("too many entries"));
}

}  // namespace
}  // namespace tg::updates
