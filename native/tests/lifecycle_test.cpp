/*
 * Exercises a mirror's life from connecting to release, along with its status report, the choice
 * of a folder to reveal and the drawing of fetch ids. Where files matter, a test works in its own
 * Scratch directory, and a fake provider takes the place of the platform's sync service. A fetch
 * starts at the PendingFetches the fake kept, passes through the recording asker as JSON, and is
 * settled by hydrate or hydrate_refused on the MirrorState, using the id that ask returned.
 */
#include "mirror_shell/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace tg::mirror_shell {
namespace {

using mirror::testing::Scratch;
using nlohmann::json;
namespace fs = std::filesystem;

// The provider's stand-in: a registration flag and connections counted, with a hydration
// service that only keeps fetches pending.
class StandInProvider final : public MirrorProvider {
 public:
  // Set by the tests themselves: register_root leaves it alone and only unregister_sync_root
  // clears it, so a flag that went from true to false proves the unregister call was made.
  bool registered = false;
  int connects = 0;
  // Shared with the connection most recently handed out, so a test can start fetches on the very
  // object the MirrorState answers.
  std::shared_ptr<PendingFetches> last;
  Result<void> register_root(const fs::path&, std::string_view) override { return {}; }
  Result<void> unregister_sync_root(const fs::path&) override {
    registered = false;
    return {};
  }
  bool is_registered_as_ours(const fs::path&) override { return registered; }
  std::optional<std::string> owner = std::nullopt;
  std::optional<std::string> owner_name(const fs::path&) override { return owner; }
  Result<Connected> connect(const fs::path&, const fs::path&,
                            std::shared_ptr<mirror::watch::ChangeCounters>,
                            std::shared_ptr<FetchAsker> asker) override {
    connects += 1;
    last = std::make_shared<PendingFetches>(std::move(asker));
    return Connected{std::make_unique<SyncRootConnection>(), last};
  }
};
using Registration = StandInProvider;
using CountingProvider = StandInProvider;

// Keeps each payload before returning `told`, so a fetch reported as untold is recorded too.
class RecordingAsker final : public FetchAsker {
 public:
  bool told = true;
  std::vector<json> payloads;
  bool ask(const FetchRequest& request) override {
    payloads.push_back(fetch_payload(request));
    return told;
  }
};

TEST(MirrorRelease, AnswersByOpenFoldersStagingAndRegistration) {
  Scratch s;
  const fs::path root = s.mkdir("root");
  MirrorState state;
  Registration registration;

  // Nothing is registered yet, but the answer is "kept": open folders are looked at before
  // registration.
  state.put_shelf("Open", nullptr);
  EXPECT_EQ(*release_mirror(state, registration, root),
            json::parse(R"({"kind":"kept","why":"1 shelf folder(s) still open"})"));
  (void)state.close_shelf("Open");

  s.mkdir("root/.staging");
  s.write("root/.staging/.tg-gone-0123456789abcdef", "");  // the layer's own: not counted
  EXPECT_EQ(*release_mirror(state, registration, root), json::parse(R"({"kind":"notRegistered"})"));
  s.write("root/.staging/one", "1");
  // Two files lie in staging but the count is 1, as the .tg-gone- file is left out. Staging also
  // outranks the missing registration.
  EXPECT_EQ(*release_mirror(state, registration, root),
            json::parse(R"({"kind":"kept","why":"staging holds 1 entry"})"));
  s.write("root/.staging/two", "2");
  s.write("root/.staging/three", "3");
  EXPECT_EQ(*release_mirror(state, registration, root),
            json::parse(R"({"kind":"kept","why":"staging holds 3 entries"})"));
  // Staging must be empty again, or the release below would answer "kept" once more.
  for (const char* name : {"one", "two", "three", ".tg-gone-0123456789abcdef"}) {
    fs::remove(s.path(std::string("root/.staging/") + name));
  }

  // Registered and idle: disconnected, unregistered, and the root removed only when empty.
  CountingProvider provider;
  // Two fakes are in play: this one makes the connection, while `registration` holds the flag that
  // release_mirror reads and clears.
  ASSERT_TRUE(connect_mirror(state, provider, root, s.path("store"), nullptr));
  registration.registered = true;
  s.mkdir("root/Shelf");
  EXPECT_EQ(*release_mirror(state, registration, root), json::parse(R"({"kind":"unregistered"})"));
  EXPECT_FALSE(state.is_connected());
  EXPECT_FALSE(registration.registered);
  EXPECT_FALSE(s.exists("root/.staging"));
  // Shelf keeps the root from being empty, so the root stays although the emptied .staging is
  // gone.
  EXPECT_TRUE(s.exists("root/Shelf"));
}

TEST(MirrorConnect, OnceDisconnectAnytimeAndFetchAnswers) {
  Scratch s;
  MirrorState state;
  CountingProvider provider;
  auto asker = std::make_shared<RecordingAsker>();

  EXPECT_FALSE(hydrate(state, 1));
  EXPECT_FALSE(hydrate_refused(state, 1, true));
  state.disconnect();  // nothing connected: nothing happens

  const fs::path root = s.mkdir("root");
  ASSERT_TRUE(connect_mirror(state, provider, root, s.path("data/files/b"), asker));
  // A repeated connect succeeds without reaching the provider, so `connects` stays at 1.
  ASSERT_TRUE(connect_mirror(state, provider, root, s.path("data/files/b"), asker));
  EXPECT_EQ(provider.connects, 1);
  EXPECT_TRUE(state.is_connected());
  // Connecting creates the store's folder, along with the missing parents data and data/files.
  EXPECT_TRUE(s.exists("data/files/b"));

  const std::string digest(64, 'a');
  const auto first = provider.last->ask("shelf", digest, 12);
  ASSERT_TRUE(first);
  ASSERT_EQ(asker->payloads.size(), 1u);
  EXPECT_EQ(asker->payloads[0],
            (json{{"id", *first}, {"folder", "shelf"}, {"sha256", digest}, {"size", 12}}));
  EXPECT_EQ(asker->payloads[0].size(), 4u);
  EXPECT_TRUE(hydrate(state, *first));
  EXPECT_FALSE(hydrate(state, *first));  // answered twice: the second finds nothing
  const auto second = provider.last->ask("shelf", digest, 1);
  ASSERT_TRUE(second);
  // A refusal uses up the id just as an answer does, so repeating it finds nothing.
  EXPECT_TRUE(hydrate_refused(state, *second, false));
  EXPECT_FALSE(hydrate_refused(state, *second, false));
  // When the asker reports that the request was not delivered, ask returns no id.
  asker->told = false;
  const auto untold = provider.last->ask("shelf", digest, 1);
  EXPECT_FALSE(untold);

  // A new connection never reuses an old one's ids: an old answer names nothing.
  const auto pending_old = provider.last->ask("shelf", digest, 1);
  asker->told = true;
  state.disconnect();
  EXPECT_FALSE(state.is_connected());
  EXPECT_FALSE(hydrate(state, 1));
  ASSERT_TRUE(connect_mirror(state, provider, root, s.path("data/files/b"), asker));
  const auto fresh = provider.last->ask("shelf", digest, 1);
  ASSERT_TRUE(fresh);
  EXPECT_GT(*fresh, *second);
  // Tries every number below the fresh id. None may settle the fresh fetch, which must still be
  // waiting for its own answer afterwards.
  for (std::uint64_t old = 1; old < *fresh; ++old) EXPECT_FALSE(hydrate(state, old)) << old;
  EXPECT_TRUE(hydrate(state, *fresh));
  (void)pending_old;
}

TEST(MirrorConnect, AStoreThatCannotBeMadeLeavesNoConnection) {
  Scratch s;
  MirrorState state;
  CountingProvider provider;
  s.write("blocker", "a file where the store's folder would go");
  // The store's parent is a regular file, so its folder cannot be created. The provider's count of
  // 0 shows that the store is made before the provider is asked.
  auto connected = connect_mirror(state, provider, s.path("root"), s.path("blocker/b"), nullptr);
  ASSERT_FALSE(connected);
  // rfind with position 0 matches only at the start, making this a prefix test that leaves the
  // system's own wording free.
  EXPECT_EQ(connected.error().rfind("file store: ", 0), 0u) << connected.error();
  EXPECT_FALSE(state.is_connected());
  EXPECT_EQ(provider.connects, 0);
}

TEST(MirrorInfo, RootNamesDeviceAndHints) {
  Scratch s;
  const fs::path root = s.mkdir("root");
  s.mkdir("root/.staging");
  s.write("root/loose.txt", "x");
  MirrorState state;
  Registration registration;
  const json info = mirror_info(state, registration, root, std::nullopt, "  host-7 \t");
  EXPECT_EQ(info["root"], root.string());
  EXPECT_EQ(info["registered"], false);
  EXPECT_EQ(info["connected"], false);
  EXPECT_TRUE(info["around"].is_null());
  EXPECT_TRUE(info["place"].is_null());
  // Directory listing order is unspecified, so the names are sorted before comparing.
  auto names = info["names"].get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".staging", "loose.txt"}));
  EXPECT_EQ(info["device"], "host-7");
  // The device name is trimmed, and one that is all blanks becomes null instead of an empty
  // string.
  EXPECT_TRUE(mirror_info(state, registration, root, "refused", "   ")["device"].is_null());
  registration.owner = "OtherDrive";
  EXPECT_EQ(mirror_info(state, registration, root, "refused", "h")["around"], "OtherDrive");
  registration.owner = "TesselGrove";  // our own provider holds it: nobody else's
  EXPECT_TRUE(mirror_info(state, registration, root, std::nullopt, "h")["around"].is_null());
  registration.owner.reset();
  // A root that does not exist gives an empty list, not null or an error.
  EXPECT_EQ(mirror_info(state, registration, s.path("missing"), "refused", "h")["names"],
            json::array());

  state.hints()->changes += 3;
  state.hints()->refused += 1;
  // Disconnecting leaves the hint counters as they were, so 3 and 1 still come out.
  state.disconnect();
  EXPECT_EQ(hints_json(state), json::parse(R"({"changes":3,"refused":1})"));
}

TEST(MirrorReveal, OnePlainComponentOrTheRoot) {
  const fs::path root = "/home/u/TesselGrove";
  EXPECT_EQ(*reveal_target(root, std::nullopt), root);
  EXPECT_EQ(*reveal_target(root, ".staging"), root / ".staging");
  EXPECT_EQ(*reveal_target(root, "Shelf one"), root / "Shelf one");
  // A backslash is refused although POSIX allows it in a name. "/etc" matters because joining an
  // absolute path with `/` would discard the root, and the empty string is not taken as "no name
  // given".
  for (const char* bad : {"a\\b", "a/b", "..", ".", "", "/etc"}) {
    auto target = reveal_target(root, std::string(bad));
    ASSERT_FALSE(target) << bad;
    EXPECT_EQ(target.error(), std::string("not a shelf folder: ") + bad);
  }
}

TEST(FetchIds, UniqueAcrossThreads) {
  // Sized before the threads start, so the references they hold stay valid. Each thread fills its
  // own list and needs no lock.
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& list : drawn) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 10000; ++i) list.push_back(next_fetch_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& list : drawn) all.insert(all.end(), list.begin(), list.end());
  // Sorting the 40,000 ids puts equal ones side by side, where adjacent_find would spot them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace tg::mirror_shell
