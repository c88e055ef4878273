/*
 * Checks writing, reading and hashing of files, and the UTF-8 helpers, against real files in a
 * scratch folder. Failures and races that are hard to provoke come from a FaultScript: its rows
 * name a system call, part of a path, an errno and how often to apply it, and a ScopedHook puts
 * the script in force until its block ends. The script also counts the calls it met and records
 * the waits, so tests can check how much work was done as well as the result.
 */
#include "sys/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "test_support.h"

namespace tg::mirror::sys {
namespace {

using faults::Call;
using testing::FaultScript;
using testing::Scratch;

// An existing file is refused and keeps its content, and a missing parent folder is reported as
// such and not created.
TEST(FileIo, WriteDurablyMakesNewFilesOnly) {
  Scratch scratch;
  // Three whole pieces and 17 bytes more, so the content crosses piece borders and ends with a
  // partial one.
  std::string big(3 * write_piece_bytes + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_durably(scratch.path("big.bin"), big).ok());
  EXPECT_EQ(scratch.read("big.bin"), big);
  ASSERT_TRUE(write_durably(scratch.path("empty.md"), "").ok());
  EXPECT_EQ(scratch.read("empty.md"), "");

  const SysResult<void> again = write_durably(scratch.path("big.bin"), "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(disk_refusal_of(again.error()), DiskRefusal::exists);
  EXPECT_EQ(scratch.read("big.bin"), big);
  EXPECT_EQ(disk_refusal_of(write_durably(scratch.path("no/x.md"), "x").error()),
            DiskRefusal::no_parent);
}

TEST(FileIo, WriteAndFlushFailuresAreAnswered) {
  Scratch scratch;
  FaultScript script;
  // Each row fires once. The first file uses up the write failure and stops before its flush, so
  // the fsync failure is left for the second file, whose write goes through.
  script.on({Call::write, "", ENOSPC, 1}).on({Call::fsync, "", EIO, 1});
  faults::ScopedHook hook(script);
  const SysResult<void> full = write_durably(scratch.path("a.md"), "a");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "No space left on device (0x80070070)");
  const SysResult<void> flush = write_durably(scratch.path("b.md"), "b");
  ASSERT_FALSE(flush.ok());
  EXPECT_TRUE(flush.error().is(win32::io_device));
}

// Each read ignores the handle's current position, so one handle can be read several times in a
// row, as here.
TEST(FileIo, ReadsStartFromTheBeginning) {
  Scratch scratch;
  const std::string bytes(hash_piece_bytes + 5, 'q');
  SysResult<Handle> file = open_entry(scratch.write("f.bin", bytes), OpenMode::read_file);
  ASSERT_TRUE(file.ok());
  char skip[10];
  ASSERT_EQ(read(file->fd(), skip, sizeof skip), 10);  // a position that must not matter
  EXPECT_EQ(*read_all_from_start(*file), bytes);
  // A small note holds about its own size, not a whole read piece: a scan keeps every note.
  SysResult<Handle> note = open_entry(scratch.write("n.md", "short"), OpenMode::read_file);
  ASSERT_TRUE(note.ok());
  EXPECT_LT(read_all_from_start(*note)->capacity(), 64u);

  std::uint64_t count = 0;
  Sha256 digest;
  // Counts and hashes the same handle after it was read to the end. The 5 bytes beyond a full hash
  // piece make sure that the last, partial piece is included.
  ASSERT_TRUE(read_whole_file(*file, count, digest).ok());
  EXPECT_EQ(count, bytes.size());
  EXPECT_EQ(hex_lower(digest.finish()), hex_lower(sha256(bytes)));

  FaultScript script;
  // With no count given, the failure applies to each read. An error is returned instead of the
  // bytes read so far.
  script.on({Call::read, "", EIO});
  faults::ScopedHook hook(script);
  EXPECT_FALSE(read_all_from_start(*file).ok());
}

// The one byte beyond the limit lets a caller tell a file that is too long from one that fits
// exactly, without holding the rest of it.
TEST(FileIo, AWholeReadStopsOneBytePastItsBound) {
  Scratch scratch;
  const std::string path = scratch.write("grows.md", std::string(100, 'a'));
  SysResult<Handle> file = open_entry(path, OpenMode::read_file);
  ASSERT_TRUE(file.ok());
  const struct {
    std::uint64_t limit;
    std::size_t want;
  } cases[] = {{99, 100}, {100, 100}, {101, 100}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(read_all_from_start(*file, c.limit)->size(), c.want);

  // Another program keeps appending while the file is read: the read ends past the bound all
  // the same, never holding what the file grew to.
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string more(read_piece_bytes, 'b');
  FaultScript script;
  // An errno of 0 lets the real read go ahead, and the callback adds a piece to the file each
  // time, up to 200 times. The file therefore grows as fast as it is read.
  script.on({Call::read, "", 0, 200, [&] {
               ASSERT_EQ(::write(writer, more.data(), more.size()),
                         static_cast<ssize_t>(more.size()));
             }});
  {
    faults::ScopedHook hook(script);
    SysResult<std::string> bytes = read_all_from_start(*file, 3 * read_piece_bytes);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), 3 * read_piece_bytes + 1);
  }
  // Far fewer than the 200 appends on offer, so it was the bound that ended the read and not the
  // end of the file.
  EXPECT_LT(script.hits(), 10);
  ::close(writer);
}

// The first read asks for one byte more than expected. If exactly the expected number arrives, the
// end is proven and no further read is needed; otherwise reading goes on until a read returns
// nothing. A wrong size costs reads but never changes the content.
TEST(FileIo, ASizeFromTheMetadataSavesTheReadThatFindsTheEnd) {
  Scratch scratch;
  const std::string bytes(5000, 'n');
  SysResult<Handle> file = open_entry(scratch.write("n.md", bytes), OpenMode::read_file);
  ASSERT_TRUE(file.ok());
  const struct {
    const char* what;
    std::uint64_t expected;
    int reads;
  } cases[] = {
      {"the size the metadata told", 5000, 1},
      {"the file grew since", 4000, 3},  // 4,001, then a piece, then the end
      {"the file shrank since", 6000, 2},
      {"an empty file said", 0, 3},
  };
  for (const auto& c : cases) {
    FaultScript script;
    // Errno 0 with a count of -1 only counts the reads and lets them all through.
    script.on({Call::read, "", 0, -1});
    faults::ScopedHook hook(script);
    SysResult<std::string> got = read_all_from_start(*file, no_read_limit, c.expected);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, bytes) << c.what;
    EXPECT_EQ(script.hits(), c.reads) << c.what;
    EXPECT_LT(got->capacity() - got->size(), 65u) << c.what;
  }
}

TEST(FileIo, DigestsOfKnownBytes) {
  EXPECT_EQ(hex_lower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The first 32 hex digits, or 16 bytes, of the full digest.
  EXPECT_EQ(short_digest(""), "e3b0c44298fc1c149afbf4c8996fb924");
}

// Text means valid UTF-8, and such bytes come back unchanged. The three bad rows are a lead byte
// with nothing after it, an encoded surrogate, and a slash spelled in two bytes instead of one.
TEST(FileIo, NoteTexts) {
  Scratch scratch;
  const struct {
    const char* name;
    std::string bytes;
    NoteText::Kind kind;
  } rows[] = {
      {"plain.md", "# Title\nwords", NoteText::Kind::text},
      {"empty.md", "", NoteText::Kind::text},
      {"accents.md", "caf\xC3\xA9 \xF0\x9F\x8C\xB3", NoteText::Kind::text},
      {"latin1.md", "caf\xE9", NoteText::Kind::not_text},
      {"surrogate.md", "\xED\xA0\x80", NoteText::Kind::not_text},
      {"overlong.md", "\xC0\xAF", NoteText::Kind::not_text},
  };
  for (const auto& row : rows) {
    const NoteText note = read_note_text(scratch.write(row.name, row.bytes));
    EXPECT_EQ(note.kind, row.kind) << row.name;
    if (row.kind == NoteText::Kind::text) {
      EXPECT_EQ(note.text, row.bytes);
    }
  }
  EXPECT_EQ(read_note_text(scratch.path("missing.md")).kind, NoteText::Kind::unreadable);
  // A folder cannot be read as a note at all, so it is unreadable and not "not text".
  EXPECT_EQ(read_note_text(scratch.mkdir("folder.md")).kind, NoteText::Kind::unreadable);
}

// EBUSY and EAGAIN count as a file held by someone else and are tried again.
TEST(FileIo, NoteHeldByAnotherProgramIsRetriedFiveTimes) {
  Scratch scratch;
  const std::string path = scratch.write("held.md", "words");
  {
    FaultScript script;
    script.on({Call::open, "held.md", EBUSY});
    faults::ScopedHook hook(script);
    EXPECT_EQ(read_note_text(path).kind, NoteText::Kind::unreadable);
    EXPECT_EQ(script.hits(), 5);
    // A wait follows each failed open, the fifth included, and doubles every time.
    EXPECT_EQ(script.waits, (std::vector<long long>{20, 40, 80, 160, 320}));
  }
  {
    FaultScript script;
    // Fails twice only, so the third open succeeds after waits of 20 and 40.
    script.on({Call::open, "held.md", EAGAIN, 2});
    faults::ScopedHook hook(script);
    const NoteText note = read_note_text(path);
    EXPECT_EQ(note.kind, NoteText::Kind::text);
    EXPECT_EQ(note.text, "words");
    EXPECT_EQ(script.waits, (std::vector<long long>{20, 40}));
  }
  {
    FaultScript script;  // a refusal that waiting will not cure answers at once
    script.on({Call::open, "held.md", EACCES});
    faults::ScopedHook hook(script);
    EXPECT_EQ(read_note_text(path).kind, NoteText::Kind::unreadable);
    EXPECT_EQ(script.hits(), 1);
    EXPECT_TRUE(script.waits.empty());
  }
}

// Lengths are in UTF-16 units: a character of four UTF-8 bytes takes a surrogate pair, so 2.
// Invalid input gives npos, which callers must check before using the result as a length.
TEST(Utf8, UnitsAndRepairs) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x8C\xB3"), 2u);
  EXPECT_EQ(utf16_length("\xFF"), std::string_view::npos);
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  // The bad byte turns into U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace tg::mirror::sys
