// A process killed in the middle of uploads leaves the store whole: every stored file is
// complete, and the next files_open sweeps every part and lists exactly the committed files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "support.h"
#include "transport/mod/keys.h"
#include "transport/mod/store_commands.h"
#include "transport/mod/stored.h"

namespace tg::transport {
namespace {

using namespace testing;

std::string key_of(int index) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", index);
  return std::string("b/") + hex;
}

std::size_t size_of(int index) {
  return 512 * 1024 + static_cast<std::size_t>(index) * 37'001;
}

// The child: uploads file after file in 64 KiB slices and reports each commit on `report`.
[[noreturn]] void upload_forever(const fs::path& files, int report) {
  for (int index = 0;; ++index) {
    const auto key = *check_payload_key(key_of(index));
    const auto bytes = patterned(size_of(index), static_cast<std::uint32_t>(index));
    std::uint64_t offset = 0;
    while (offset < bytes.size()) {
      const std::size_t slice = std::min<std::size_t>(64 * 1024, bytes.size() - offset);
      if (!write_part(files, key, offset, Bytes(bytes).subspan(offset, slice))) _exit(3);
      offset += slice;
    }
    if (!commit_part(files, key, bytes.size())) _exit(4);
    if (::write(report, &index, sizeof index) != sizeof index) _exit(5);
  }
}

std::vector<std::uint8_t> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StoredFilesCrash, AKilledUploadLeavesOnlyWholeCommittedFiles) {
  for (int round = 0; round < 4; ++round) {
    ScratchApp app;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      upload_forever(app.files(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Let a few files commit, then kill at a point that moves from round to round.
    std::set<int> reported;
    int index;
    while (reported.size() < 3 && ::read(pipe_fds[0], &index, sizeof index) == sizeof index) {
      reported.insert(index);
    }
    ::usleep(static_cast<useconds_t>(1'000 + round * 2'300));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    while (::read(pipe_fds[0], &index, sizeof index) == sizeof index) reported.insert(index);
    ::close(pipe_fds[0]);
    ASSERT_FALSE(reported.empty());

    auto opened = files_open(app.data_folder());
    ASSERT_TRUE(opened.ok()) << opened.error();
    for (const auto& entry : fs::recursive_directory_iterator(app.files())) {
      EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    }
    // A commit may have renamed its file just before the kill without reporting it; that
    // file, and only that one, may be listed beyond the reported ones, and it must be whole.
    const int in_flight = *reported.rbegin() + 1;
    std::set<std::string> listed;
    for (const auto& file : opened->files) listed.insert(file.rel);
    for (int done : reported) EXPECT_TRUE(listed.erase(key_of(done))) << done;
    EXPECT_LE(listed.size(), 1u);
    if (!listed.empty()) {
      EXPECT_EQ(*listed.begin(), key_of(in_flight));
    }
    for (const auto& file : opened->files) {
      const int at = std::stoi(file.rel.substr(2), nullptr, 16);
      EXPECT_EQ(slurp(app.files() / file.rel),
                patterned(size_of(at), static_cast<std::uint32_t>(at)))
          << file.rel;
    }
  }
}

}  // namespace
}  // namespace tg::transport
