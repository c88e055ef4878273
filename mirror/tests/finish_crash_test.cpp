#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "staging/shelf_folder.h"
#include "staging/staged_names.h"
#include "staging_support.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

using testing::ShelfFixture;

std::string identity_of(const std::string& bytes) {
  return sys::hex_lower(sys::sha256(bytes));
}

constexpr int kPictures = 4;
constexpr int kStaged = 4;

std::string picture_bytes(int i) {
  std::string bytes(512 * 1024, static_cast<char>('a' + i));
  bytes[i] = '#';
  return bytes;
}

std::string note_bytes(int i) {
  return "staged note " + std::to_string(i);
}

// A child takes pictures and staged notes into the store, settles and restores, and is killed at
// staggered moments. Whatever moment the kill comes, every file is at its place or in
// `.staging`, and whatever the store holds under a content name is that content whole.
TEST(ShelfFolderFinish, AKillDuringTakeAndSettleLosesNothing) {
  // The first child runs to its end and times the whole work; the others are killed at even
  // steps across that time.
  constexpr int kRounds = 24;
  std::chrono::microseconds whole_run{0};
  for (int round = 0; round < kRounds; ++round) {
    ShelfFixture f;
    auto& s = f.scratch;
    s.mkdir("store");
    f.shelf->carry_files(CarriedFiles{s.path("store"), 8 * 1024 * 1024});
    std::vector<std::string> picture_ids;
    for (int i = 0; i < kPictures; ++i) {
      const std::string path = "root/Notes/p" + std::to_string(i) + ".png";
      s.write(path, picture_bytes(i));
      picture_ids.push_back(f.id(path));
    }
    s.write("root/Notes/.trash/old.md", "old");
    const std::string trashed = f.id("root/Notes/.trash/old.md");
    std::vector<std::string> staged;
    for (int i = 0; i < kStaged; ++i) {
      const std::string name =
          staged_name("Shelf1", "n" + std::to_string(i), sys::short_digest(note_bytes(i)),
                      f.shelf->next_tag(), "a.md");
      s.write("root/.staging/" + name, note_bytes(i));
      staged.push_back(name);
    }

    const bool last = round == 0;  // runs to its end
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kPictures; ++i) {
        (void)f.shelf->take_file(picture_ids[i], identity_of(picture_bytes(i)));
      }
      for (int i = 0; i < kStaged; ++i) {
        (void)f.shelf->take_staged(staged[i], identity_of(note_bytes(i)));
        f.shelf->settle({trashed}, {});
        (void)f.shelf->restore_staged(staged[i], "back" + std::to_string(i) + ".md");
      }
      _exit(0);
    }
    if (!last) {
      std::this_thread::sleep_for(whole_run * round / kRounds);
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (last) {
      ASSERT_TRUE(WIFEXITED(status));
      whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started);
    }

    for (int i = 0; i < kPictures; ++i) {
      EXPECT_EQ(s.read("root/Notes/p" + std::to_string(i) + ".png"), picture_bytes(i))
          << "round " << round;
    }
    EXPECT_EQ(s.read("root/Notes/.trash/old.md"), "old");
    for (int i = 0; i < kStaged; ++i) {
      const std::string back = "root/Notes/back" + std::to_string(i) + ".md";
      const std::string aside = "root/.staging/" + staged[i];
      EXPECT_NE(s.exists(back), s.exists(aside)) << "round " << round << " note " << i;
      EXPECT_EQ(s.read(s.exists(back) ? back : aside), note_bytes(i)) << "round " << round;
      if (last) {
        EXPECT_TRUE(s.exists(back));
      }
    }
    std::size_t whole = 0;
    for (const std::string& name : s.names("store")) {
      if (name.ends_with(".part")) continue;  // swept when the store is next opened
      EXPECT_EQ(identity_of(s.read("store/" + name)), name) << "round " << round;
      ++whole;
    }
    if (last) {
      EXPECT_EQ(whole, static_cast<std::size_t>(kPictures + kStaged));
    }
  }
}

}  // namespace
}  // namespace tg::mirror::staging
