// The sync-root connection without a mount: what connecting checks and holds, and the callback
// table driven through a fake filter (the guards, the counters, fetches and dehydration).

#include "hydrate/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "hydrate_fakes.h"
#include "sync_root/sync_root.h"
#include "sys/anchor.h"
#include "test_support.h"

namespace tg::mirror::hydrate {
namespace {

using testing::FakeFilter;
using testing::FakePage;
using testing::identity_of;
using testing::Scratch;

// The order of the members matters: s comes first because places and root are built from its
// paths, and roots is built from places. Being first, s is also destroyed last.
struct Mirror {
  Mirror()
      : places{s.path("data/tessel-cloudfiles"), s.path("config/gtk-3.0/bookmarks")},
        roots(places),
        root(s.path("TesselGrove")) {}
  Result<std::shared_ptr<Hydrator>> hydrator(std::shared_ptr<FakePage> page) {
    HydratorOptions options;
    // With no value there is no interval for the keeper, so the tests do not depend on timed work.
    options.keeper_every = std::nullopt;
    return start_hydrator(s.mkdir("store"), std::move(page), options);
  }
  ConnectOptions options() const {
    ConnectOptions o;
    // The same places as roots uses, so a registration made through roots is the one that
    // connecting looks up.
    o.places = places;
    o.mount = false;
    return o;
  }
  Scratch s;
  cloudfiles::Places places;
  cloudfiles::SyncRoots roots;
  std::string root;
};

TEST(SyncRootConnection, ConnectsOnlyARootRegisteredAsOursAndOnlyOnce) {
  Mirror m;
  auto counters = std::make_shared<watch::ChangeCounters>();
  auto hydrator = m.hydrator(std::make_shared<FakePage>());
  ASSERT_TRUE(hydrator);
  // The folder exists before the first attempt, so that refusal can only come from the missing
  // registration.
  m.s.mkdir("TesselGrove");
  auto refused = connect_sync_root(m.root, counters, *hydrator, m.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the folder is not registered as ours");

  ASSERT_TRUE(sync_root::register_sync_root(m.roots, m.root, "Tessel Grove", "icon", "1.0"));
  auto connected = connect_sync_root(m.root, counters, *hydrator, m.options());
  ASSERT_TRUE(connected) << connected.error();
  // Being connected and being mounted are separate: with mount off the connection holds its lock
  // and status and gives a text saying why there is no mount.
  EXPECT_FALSE((*connected)->mounted());
  EXPECT_FALSE((*connected)->why_not_mounted().empty());
  EXPECT_EQ(m.roots.provider_status(m.root), cloudfiles::status_connected);
  // The path lies below the root and was never created, so the answer comes from the root being
  // held and not from the file.
  EXPECT_TRUE(sys::anchored(m.root + "/shelf/a.md"));
  EXPECT_EQ((*connected)->context()->root, sync_root::normalize_root_path(m.root));
  EXPECT_EQ((*connected)->context()->process_id, static_cast<std::uint32_t>(getpid()));

  auto again = connect_sync_root(m.root, counters, *hydrator, m.options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), sync_root::kConnectedText);

  // Dropping it lets the lock and the anchor go; the service outlives it.
  std::weak_ptr<Hydrator> service = *hydrator;
  // Assigning an error destroys the connection that the result held, which is what releases it.
  connected = Error{"dropped"};
  EXPECT_EQ(m.roots.provider_status(m.root), cloudfiles::status_disconnected);
  EXPECT_FALSE(sys::anchored(m.root + "/shelf/a.md"));
  EXPECT_FALSE(service.expired());
  // Connecting again succeeds only because the first connection let go; while it was held, the
  // same call was refused.
  EXPECT_TRUE(connect_sync_root(m.root, counters, *hydrator, m.options()));
}

TEST(SyncRootConnection, CallbacksGuardCountFetchAndDehydrate) {
  Mirror m;
  auto page = std::make_shared<FakePage>();
  auto hydrator = m.hydrator(page);
  ASSERT_TRUE(hydrator);
  // Built by hand instead of through connect_sync_root, so process 4000 can count as the mirror
  // itself and 5000 as another program without either existing.
  auto context = std::make_shared<CallbackContext>();
  context->root = sync_root::normalize_root_path(m.root);
  context->counters = std::make_shared<watch::ChangeCounters>();
  context->hydrator = *hydrator;
  context->process_id = 4000;
  const cloudfiles::FilterCallbacks table = callback_table(context);
  auto filter = std::make_shared<FakeFilter>();
  // The callbacks take the base type, while filter stays a FakeFilter so that the test can read
  // the answers. Both point to one object.
  std::shared_ptr<cloudfiles::FilterConnection> connection = filter;

  const cloudfiles::ProcessInfo outside{5000, 77u};
  const cloudfiles::ProcessInfo ours{4000, 77u};
  std::uint64_t request = 0;
  // Each call takes a new request number, so request afterwards names the latest one and
  // wait_ack(request) reads its answer. The path is appended without a separator, which lets a
  // caller name a sibling of the root too.
  const auto info = [&](std::string path, std::optional<cloudfiles::ProcessInfo> process,
                        std::string target = {}) {
    cloudfiles::CallbackInfo i;
    i.keys = {filter->connection_key(), ++request, request};
    i.path = m.root + path;
    i.target_path = target.empty() ? std::string() : m.root + target;
    i.process = process;
    return i;
  };

  // Deletes and renames of the mirror's own places are refused and counted; this process's own
  // are allowed and count nothing.
  table.notify_delete(connection, info("/.Staging/x", outside));
  EXPECT_EQ(filter->wait_ack(request), 0xC0000022u);
  table.notify_delete(connection, info("/Shelf/.TRASH/a.md", outside));
  EXPECT_EQ(filter->wait_ack(request), 0xC0000022u);
  table.notify_rename(connection, info("/s/.trash/a.md", outside, "/t/a.md"));
  EXPECT_EQ(filter->wait_ack(request), 0xC0000022u);
  EXPECT_EQ(context->counters->refused.load(), 3u);
  table.notify_delete(connection, info("/.staging/x", ours));
  EXPECT_EQ(filter->wait_ack(request), 0u);
  table.notify_rename(connection, info("/s/x.md", outside, "/s/.trash/x.md"));
  EXPECT_EQ(filter->wait_ack(request), 0u);
  EXPECT_EQ(context->counters->refused.load(), 3u);

  table.notify_delete_completion(connection, info("/s/x.md", outside));
  // A change whose process is unknown counts like an outside one. Only the delete with this
  // process's id is left out, so the total is two.
  table.notify_rename_completion(connection, info("/s/y.md", std::nullopt));
  table.notify_delete_completion(connection, info("/s/z.md", ours));
  EXPECT_EQ(context->counters->changes.load(), 2u);

  // A fetch names its shelf folder in the normal form; one outside the root asks nobody.
  const std::string bytes = "fetched through the table";
  cloudfiles::CallbackInfo fetch = info("/Notes/a.md", outside);
  fetch.identity = identity_of(bytes);
  fetch.file_size = bytes.size();
  // Asks for the whole file, as the required length equals the file's size.
  fetch.required_length = bytes.size();
  table.fetch_data(connection, fetch);
  ASSERT_EQ(page->asked().size(), 1u);
  EXPECT_EQ(page->asked()[0].folder, "notes");
  // This path is the root's own name followed by "-beside", so a bare prefix comparison would take
  // it for an entry inside. It has to fail, and the page must not be asked a second time.
  cloudfiles::CallbackInfo top = info("-beside/a.md", outside);
  top.identity = fetch.identity;
  top.file_size = bytes.size();
  table.fetch_data(connection, top);
  EXPECT_EQ(filter->wait_failed(top.keys.transfer).failed, 0xC000CF12u);
  EXPECT_EQ(page->asked().size(), 1u);
  // Cancelling drops the pending fetch.
  cloudfiles::CallbackInfo cancel = fetch;
  table.cancel_fetch_data(connection, cancel);
  // The page's request id no longer leads to a pending fetch, so serving it reports false.
  EXPECT_FALSE((*hydrator)->serve(page->asked()[0].id));

  // A dehydration request without a content identity is refused at once.
  for (const std::string& identity :
       {std::string(), std::string(64, 'A'), std::string(63, 'a')}) {
    // The three identities are an empty one, one in capital letters and one a digit short of 64.
    cloudfiles::CallbackInfo drop = info("/s/a.bin", outside);
    drop.identity = identity;
    table.notify_dehydrate(connection, drop);
    EXPECT_EQ(filter->wait_ack(request), 0xC000CF18u);
  }
}

}  // namespace
}  // namespace tg::mirror::hydrate
