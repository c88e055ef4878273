/*
 * Pins down the exit code of unregister_mirror and the place of the mirror's root folder. A
 * provider that registers nothing gives fixed answers from two booleans, so each row plays out one
 * end state: 1 is expected when the unregistering fails and the root is still registered as ours,
 * 0 when it is gone or no longer ours. The root check stands on its own and needs no provider.
 */
#include "mirror_shell/registration.h"

#include <gtest/gtest.h>

namespace {

using tg::mirror_shell::MirrorProvider;

class StandIn final : public MirrorProvider {
 public:
  StandIn(bool unregisters, bool still_ours) : unregisters_(unregisters), still_ours_(still_ours) {}
  tg::Result<void> register_root(const std::filesystem::path&, std::string_view) override {
    return {};
  }
  tg::Result<tg::mirror_shell::Connected> connect(
      const std::filesystem::path&, const std::filesystem::path&,
      std::shared_ptr<tg::mirror::watch::ChangeCounters>,
      std::shared_ptr<tg::mirror_shell::FetchAsker>) override {
    return tg::Error{"not here"};
  }
  tg::Result<void> unregister_sync_root(const std::filesystem::path&) override {
    if (unregisters_) return {};
    return tg::Error{"the sync root could not be unregistered"};
  }
  bool is_registered_as_ours(const std::filesystem::path&) override { return still_ours_; }

 private:
  bool unregisters_, still_ours_;
};

TEST(UnregisterMirror, ExitCodeFollowsWhatIsLeftRegistered) {
  struct Row {
    const char* name;
    bool unregisters, still_ours;
    int code;
  };
  for (const Row& row :
       {Row{"unregistered", true, false, 0}, Row{"failed but no longer ours", false, false, 0},
        Row{"failed and still ours", false, true, 1}}) {
    StandIn registration(row.unregisters, row.still_ours);
    EXPECT_EQ(tg::mirror_shell::unregister_mirror(registration, "/tmp/TesselGrove"), row.code)
        << row.name;
  }
}

TEST(UnregisterMirror, RootIsTesselGroveInTheHomeFolder) {
  auto root = tg::mirror_shell::mirror_root();
  // Stops the test on an error, since the lines below read the path inside the result.
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(root->filename(), "TesselGrove");
  EXPECT_TRUE(root->is_absolute());
}

}  // namespace
