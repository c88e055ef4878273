// Scans and confirms of a shelf folder under a connected, mounted mirror root: the placeholder
// states the scan reports and acts on, as other programs make them through the mount. This
// process never reads through the mount; children do, and the test looks at the backing folder
// through the connection's anchor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

#include "cloudfiles/placeholder.h"
#include "cloudfiles/record.h"
#include "files/content.h"
#include "files/marking.h"
#include "hydrate/connection.h"
#include "hydrate/hydrator.h"
#include "hydrate_fakes.h"
#include "mount_support.h"
#include "staging/shelf_folder.h"
#include "sync_root/sync_root.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"
#include "test_support.h"

namespace tg::mirror::staging {
namespace {

using testing::identity_of;
using testing::pattern_bytes;
using testing::run;

class ScanMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::fuse_missing(); !why.empty()) GTEST_SKIP() << why;
    places =
        cloudfiles::Places{s.path("data/tessel-cloudfiles"), s.path("config/gtk-3.0/bookmarks")};
    root = s.path("TesselGrove");
    s.mkdir("TesselGrove/Notes");
    s.mkdir("TesselGrove/.staging");
    store = s.mkdir("store");
    cloudfiles::SyncRoots roots(places);
    ASSERT_TRUE(sync_root::register_sync_root(roots, root, "Tessel Grove", "icon", "1.0"));
    auto started = hydrate::start_hydrator(store, page, hydrate::HydratorOptions{});
    ASSERT_TRUE(started) << started.error();
    hydrator = *started;
    hydrate::ConnectOptions options;
    options.places = places;
    auto connected = hydrate::connect_sync_root(root, std::make_shared<watch::ChangeCounters>(),
                                                hydrator, options);
    ASSERT_TRUE(connected) << connected.error();
    connection = std::move(connected).value();
    ASSERT_TRUE(connection->mounted()) << connection->why_not_mounted();
    // Opened while connected and mounted: new entries are placeholders.
    auto opened = ShelfFolder::open(root + "/Notes", root + "/.staging", "Shelf1", true,
                                    files::cloud_placeholder_maker(), sys::cloud_placeholders());
    ASSERT_TRUE(opened) << opened.error();
    shelf = std::move(opened).value();
    shelf->carry_files(CarriedFiles{store, 1 << 20});
  }

  void TearDown() override {
    shelf.reset();
    connection.reset();
    if (!root.empty() && testing::mounted_at(root)) {
      ADD_FAILURE() << "a mount was left behind";
      mounts::detach(root);
    }
  }

  std::string create(const std::string& name, const std::string& text) {
    const ExecuteAnswer answer = shelf->apply(Create{"n1", Place{"@root", name}, text});
    const Done* done = std::get_if<Done>(&answer);
    EXPECT_TRUE(done != nullptr && done->file) << name;
    return done != nullptr && done->file ? *done->file : std::string();
  }

  SnapshotFile scanned(const std::string& id) {
    const ScanOutcome outcome = shelf->snapshot(std::nullopt);
    const auto* quiet = std::get_if<ScanQuiet>(&outcome);
    EXPECT_NE(quiet, nullptr) << "not quiet";
    if (quiet == nullptr) return {};
    auto found = quiet->snapshot.files.find(id);
    EXPECT_NE(found, quiet->snapshot.files.end()) << id;
    return found != quiet->snapshot.files.end() ? found->second : SnapshotFile{};
  }

  // The record and presence of an entry, read in the backing folder (below the anchor).
  struct Seen {
    cloudfiles::Record record;
    bool present = true;
  };
  Seen seen(const std::string& name) {
    Seen out;
    sys::SysResult<sys::Handle> entry =
        sys::open_entry(root + "/Notes/" + name, sys::OpenMode::attributes);
    EXPECT_TRUE(entry) << name;
    if (!entry) return out;
    cloudfiles::CfResult<cloudfiles::Record> record = cloudfiles::read_record(entry->fd());
    EXPECT_TRUE(record) << name;
    if (record) out.record = *record;
    out.present = sys::placeholder_state(*entry)->present;
    return out;
  }

  testing::Scratch s;
  cloudfiles::Places places;
  std::string root;
  std::string store;
  std::shared_ptr<testing::FakePage> page = std::make_shared<testing::FakePage>();
  std::shared_ptr<hydrate::Hydrator> hydrator;
  std::unique_ptr<hydrate::SyncRootConnection> connection;
  std::shared_ptr<ShelfFolder> shelf;
};

TEST_F(ScanMount, ACreatedNoteIsPendingUntilConfirmedThenPinnedInSyncWithoutIdentity) {
  const std::string words = "words the page wrote";
  const std::string id = create("new.md", words);
  SnapshotFile before = scanned(id);
  EXPECT_EQ(before.text, words);
  EXPECT_TRUE(before.note);
  EXPECT_TRUE(before.pending);
  // Another program reads it through the mount: a note's words are on disk, nobody is asked.
  const testing::Ran read = run(testing::python_read(root + "/Notes/new.md"));
  EXPECT_TRUE(read.ok()) << read.err;
  EXPECT_EQ(read.out, words);
  EXPECT_TRUE(page->asked().empty());

  EXPECT_EQ(shelf->confirm(id, identity_of("other words")), sys::ConfirmOutcome::left);
  EXPECT_TRUE(scanned(id).pending);
  EXPECT_EQ(shelf->confirm(id, identity_of(words)), sys::ConfirmOutcome::marked);
  const Seen after = seen("new.md");
  EXPECT_EQ(after.record.pin, cloudfiles::Pin::pinned);
  EXPECT_TRUE(after.record.in_sync.has_value());
  EXPECT_EQ(after.record.identity, "");
  EXPECT_FALSE(scanned(id).pending);
}

TEST_F(ScanMount, APictureFreedThroughThePinAttributeHasNoBytesAfterAQuietScan) {
  const std::string bytes = pattern_bytes(300'000);
  const std::string identity = identity_of(bytes);
  s.write("store/" + identity, bytes);
  const std::string reference = files::content_reference(identity, bytes.size());
  const struct {
    const char* name;
    const char* pin;  // set through the mount; nullptr: set in the record, as a refused drop
    bool dropped;
  } cases[] = {
      {"freed.png", "unpinned", true},
      {"kept.png", "pinned", false},
      {"freed-in-record.png", nullptr, true},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    ids[c.name] = create(c.name, reference);
    // Read through the mount: served from the stored files, the page never asked.
    const testing::Ran read = run(testing::python_read(root + "/Notes/" + c.name));
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.err;
    EXPECT_EQ(read.out.size(), bytes.size()) << c.name;
    EXPECT_TRUE(read.out == bytes) << c.name;
    // The reader may have its bytes while they are still flushed; they are called present after.
    EXPECT_TRUE(testing::eventually([&] { return seen(c.name).present; })) << c.name;
  }
  EXPECT_TRUE(page->asked().empty());
  for (const auto& c : cases) {
    if (c.pin != nullptr) {
      const testing::Ran set = run(testing::python_do(
          std::string("  os.setxattr(p, 'user.tesselgrove.pin', b'") + c.pin + "')",
          root + "/Notes/" + c.name));
      EXPECT_TRUE(set.ok()) << c.name << ": " << set.out << set.err;
    } else {
      sys::SysResult<sys::Handle> file =
          sys::open_entry(root + "/Notes/" + c.name, sys::OpenMode::write_file);
      ASSERT_TRUE(file) << c.name;
      cloudfiles::Change change;
      change.pin = cloudfiles::Pin::unpinned;
      ASSERT_TRUE(cloudfiles::update_placeholder(file->fd(), change, std::nullopt)) << c.name;
    }
  }
  for (const auto& c : cases) {
    const SnapshotFile file = scanned(ids[c.name]);
    EXPECT_EQ(file.text, reference) << c.name;
    EXPECT_FALSE(file.pending) << c.name;
  }
  for (const auto& c : cases) EXPECT_EQ(seen(c.name).present, !c.dropped) << c.name;
  // Its bytes come back on the next read, from the stored files.
  const testing::Ran again = run(testing::python_read(root + "/Notes/freed-in-record.png"));
  EXPECT_TRUE(again.ok() && again.out == bytes) << again.err;
}

}  // namespace
}  // namespace tg::mirror::staging
