// The SQLite engine disk inside the helper host: the engine disk contract, case by case, each on
// a folder of its own under a fresh temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "helper_test_ops.h"

namespace tg::helper::testing {
std::string_view disk_contract_in_host_script() noexcept;
}

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tg-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(DiskInTheHost, KeepsTheEngineDiskContract) {
  TempFolder folder;
  const std::string code =
      "const TEST_FOLDER = " + tg::helper::testing::json_text(folder.path.string()) + ";\n" +
      std::string(tg::helper::testing::disk_contract_in_host_script());
  auto got = tg::helper::testing::run_module(code);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_FALSE(got.lines.empty());
  for (const auto& line : got.lines) EXPECT_EQ(line.rfind("FAILED", 0), std::string::npos) << line;
  EXPECT_NE(got.lines.back().find(" passed, 0 failed"), std::string::npos) << got.lines.back();
}

}  // namespace
