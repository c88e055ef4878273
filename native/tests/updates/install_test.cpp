// Installing beside the running folder: the exchange, the restart after this process ends, the
// exchange back when the new program cannot start, refusals that leave the folder untouched,
// and installs ended at every step leaving it wholly old or wholly new.
#include "updates/install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/unique_fd.h"
#include "updates/archive.h"
#include "updates/fixtures.h"
#include "updates/release_manifest.h"

namespace tg::updates {
namespace {

using namespace fixture;  // NOLINT: the fixtures' builders
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A program that writes `word` into `mark`.
std::string marking_program(const std::filesystem::path& mark, const std::string& word) {
  return "#!/bin/sh\necho " + word + " \"$@\" > '" + mark.string() + ".tmp' && mv '" +
         mark.string() + ".tmp' '" + mark.string() + "'\n";
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds cap = 60s) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Clears as the next process would. A forked child still remembers this process's exchange (by
// the folder's path text), so it names the same folder through another spelling.
void clear_in_child(const InstallPlace& place) {
  const pid_t child = ::fork();
  if (child == 0) {
    InstallPlace other = place;
    other.folder = place.folder.parent_path() / "." / place.folder.filename();
    clear_leftovers(other);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(scratch_.path(), std::filesystem::perms(0755));
    place_.folder = scratch_.path() / "app";
    place_.program = "tessel";
    mark_ = scratch_.path() / "started";
    make_old_release();
    old_tree_ = tree_of(place_.folder);
  }

  // The old release, with the list of its files that its install wrote.
  void make_old_release() {
    write_file(place_.folder / "tessel", marking_program(mark_, "old"),
               std::filesystem::perms(0755));
    write_file(place_.folder / "lib" / "old.so", "old library");
    list_files(place_.folder, {"tessel", "lib", "lib/old.so"});
  }

  static void list_files(const std::filesystem::path& folder, const std::set<std::string>& paths) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto written = write_manifest(fd.get(), paths);
    ASSERT_TRUE(written) << written.error();
  }

  std::string release(const std::string& program) {
    return tar({file("tessel", program, 0755), folder("lib"), file("lib/new.so", "new library"),
                link("lib/current.so", "new.so")});
  }

  // Entries beside the install folder other than the folder itself and the mark.
  std::vector<std::string> beside() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      const auto name = entry.path().filename().string();
      if (name != "app" && !name.starts_with("started")) out.push_back(name);
    }
    return out;
  }

  Scratch scratch_;
  InstallPlace place_;
  std::filesystem::path mark_;
  std::map<std::string, std::string> old_tree_;
};

TEST_F(Install, ExchangesTheFoldersAndStartsTheNewProgramOnlyOnceThisProcessEnds) {
  const std::string archive = release(marking_program(mark_, "new"));
  auto waiting = install_release(place_, span_of(archive), {"--background"});
  ASSERT_TRUE(waiting) << waiting.error();
  const auto new_tree = tree_of(place_.folder);
  EXPECT_EQ(new_tree.at("tessel").substr(0, 3), "fx:");
  EXPECT_EQ(new_tree.at("lib/current.so"), "l:new.so");
  EXPECT_FALSE(new_tree.contains("lib/old.so"));
  // The old release waits beside it until the next install clears it.
  ASSERT_EQ(beside().size(), 1u);
  EXPECT_EQ(tree_of(scratch_.path() / beside()[0]), old_tree_);
  // Nothing starts while the writer is open.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(mark_));
  ::close(*waiting);
  ASSERT_TRUE(wait_for_file(mark_));
  EXPECT_EQ(read_text(mark_), "new --background\n");
  // This process keeps the old release for the restarter: it neither clears it nor installs
  // again. The next process clears it.
  clear_leftovers(place_);
  EXPECT_EQ(beside().size(), 1u);
  auto again = install_release(place_, span_of(archive), {});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("already installed"));
  clear_in_child(place_);
  EXPECT_THAT(beside(), ::testing::IsEmpty());
  EXPECT_EQ(tree_of(place_.folder), new_tree);
}

TEST_F(Install, ANewProgramThatCannotStartPutsTheOldReleaseBackAndStartsIt) {
  const std::string archive = release("#!/nonexistent/interpreter\n");
  auto waiting = install_release(place_, span_of(archive), {});
  ASSERT_TRUE(waiting) << waiting.error();
  ::close(*waiting);
  ASSERT_TRUE(wait_for_file(mark_));
  EXPECT_EQ(read_text(mark_), "old\n");
  EXPECT_EQ(tree_of(place_.folder), old_tree_);
}

TEST_F(Install, RefusalsLeaveTheFolderUntouchedAndNothingBeside) {
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no program", tar({file("other", "x", 0755)}), "has no program named tessel"},
      {"a program that is not executable", tar({file("tessel", "x", 0644)}), "has no program"},
      {"../x", tar({file("tessel", "x", 0755), file("../x", "x")}), "\"..\""},
      {"an absolute path", tar({file("tessel", "x", 0755), file("/tmp/x", "x")}), "absolute"},
      {"a broken archive", "not a tar", "archive is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = install_release(place_, span_of(c.archive), {});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("could not install the update: "));
    EXPECT_THAT(refused.error(), HasSubstr(c.error));
    EXPECT_EQ(tree_of(place_.folder), old_tree_);
    EXPECT_THAT(beside(), ::testing::IsEmpty());
  }
}

TEST_F(Install, AnInstallEndedAtAnyStepLeavesTheFolderWhollyOldOrWhollyNew) {
  // The new program exits at once, so restarts from ended installs leave no trace.
  const std::string archive = release("#!/bin/sh\nexit 0\n");
  std::map<std::string, std::string> new_tree;
  struct Moment {
    InstallStep step;
    std::size_t count;
    bool new_after;
  };
  const std::vector<Moment> moments = {
      {InstallStep::folder_made, 0, false},       {InstallStep::entry_written, 1, false},
      {InstallStep::entry_written, 3, false},     {InstallStep::unpacked, 0, false},
      {InstallStep::restarter_waiting, 0, false}, {InstallStep::exchanged, 0, true},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(static_cast<int>(moment.step) * 10 + static_cast<int>(moment.count));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto ended =
          install_release(place_, span_of(archive), {}, [&](InstallStep at, std::size_t n) {
            if (at == moment.step && n == moment.count) ::kill(::getpid(), SIGKILL);
          });
      ::_exit(ended ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto tree = tree_of(place_.folder);
    if (moment.new_after) {
      EXPECT_EQ(tree.at("lib/current.so"), "l:new.so");
      EXPECT_EQ(tree.size(), 5u);  // the release's four entries and the list of them
      // Back to the old release for the next moment.
      std::filesystem::remove_all(place_.folder);
      make_old_release();
    } else {
      EXPECT_EQ(tree, old_tree_);
    }
    clear_leftovers(place_);
    EXPECT_THAT(beside(), ::testing::IsEmpty());
  }
}

TEST_F(Install, AClearingThatArrivesDuringAnInstallWaitsAndThenLeavesTheOldReleaseAlone) {
  const std::string archive = release("#!/bin/sh\nexit 0\n");
  std::thread clearing;
  auto waiting = install_release(place_, span_of(archive), {}, [&](InstallStep at, std::size_t n) {
    // A check's clearing, started while the new folder is half written.
    if (at == InstallStep::entry_written && n == 1) {
      clearing = std::thread([this] { clear_leftovers(place_); });
    }
  });
  ASSERT_TRUE(waiting) << waiting.error();
  clearing.join();
  EXPECT_EQ(tree_of(place_.folder).at("lib/current.so"), "l:new.so");
  EXPECT_EQ(tree_of(place_.folder).size(), 5u);
  ASSERT_EQ(beside().size(), 1u);
  EXPECT_EQ(tree_of(scratch_.path() / beside()[0]), old_tree_);
  ::close(*waiting);
}

TEST_F(Install, APersonsFileInTheInstallFolderStopsTheInstallAndOutlivesEveryClearing) {
  const std::string archive = release("#!/bin/sh\nexit 0\n");
  write_file(place_.folder / "my notes.txt", "mine");
  write_file(place_.folder / "lib" / "plugin.so", "mine too");
  const auto before = tree_of(place_.folder);
  auto refused = install_release(place_, span_of(archive), {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("could not install the update: " + place_.folder.string() +
                                         " holds files that are not"));
  EXPECT_THAT(refused.error(), HasSubstr("my notes.txt"));
  EXPECT_THAT(refused.error(), HasSubstr("lib/plugin.so"));
  EXPECT_THAT(refused.error(), HasSubstr("move them out of the folder"));
  clear_leftovers(place_);
  clear_in_child(place_);
  EXPECT_EQ(tree_of(place_.folder), before);
  EXPECT_THAT(beside(), ::testing::IsEmpty());

  // Moved out, the install goes ahead; a file left in the old release beside the folder
  // afterwards outlives the clearing, which removes only what the release's list names.
  std::filesystem::remove(place_.folder / "my notes.txt");
  std::filesystem::remove(place_.folder / "lib" / "plugin.so");
  auto waiting = install_release(place_, span_of(archive), {});
  ASSERT_TRUE(waiting) << waiting.error();
  ::close(*waiting);
  ASSERT_EQ(beside().size(), 1u);
  const auto old_release = scratch_.path() / beside()[0];
  write_file(old_release / "lib" / "kept.txt", "mine");
  clear_in_child(place_);
  EXPECT_EQ(tree_of(old_release),
            (std::map<std::string, std::string>{{"lib", "d"}, {"lib/kept.txt", "f-:mine"}}));
}

TEST_F(Install, AFolderWithoutTheListOfItsFilesIsRefused) {
  std::filesystem::remove(place_.folder / std::string(kManifestName));
  const auto before = tree_of(place_.folder);
  auto refused = install_release(place_, span_of(release("#!/bin/sh\nexit 0\n")), {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("has no list of the program's files"));
  EXPECT_EQ(tree_of(place_.folder), before);
  EXPECT_THAT(beside(), ::testing::IsEmpty());
  // A list that is not one is refused as well, and nothing moves.
  write_file(place_.folder / std::string(kManifestName), "something else\n");
  refused = install_release(place_, span_of(release("#!/bin/sh\nexit 0\n")), {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("is not one"));
}

TEST_F(Install, ClearingLeftoversRemovesAPlantedLinkNotWhatItPointsAt) {
  const auto precious = scratch_.path() / "precious";
  write_file(precious / "keep", "mine");
  std::filesystem::create_directory_symlink(precious,
                                            scratch_.path() / "app.update-0123456789abcdef");
  write_file(scratch_.path() / "app.update-0123456789abcdef-not-ours", "kept");
  write_file(scratch_.path() / "app.update-0123456789ABCDEF", "kept");
  clear_leftovers(place_);
  EXPECT_EQ(read_text(precious / "keep"), "mine");
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(scratch_.path() / "app.update-0123456789abcdef")));
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "app.update-0123456789abcdef-not-ours"));
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "app.update-0123456789ABCDEF"));
}

TEST_F(Install, AUserWhoCannotWriteBesideTheFolderIsRefusedAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string archive = release("#!/bin/sh\nexit 0\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(5);
    auto refused = install_release(place_, span_of(archive), {});
    _exit(!refused && refused.error().find("Permission denied") != std::string::npos ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree_of(place_.folder), old_tree_);
  EXPECT_THAT(beside(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tg::updates
