// The asset table and the rules by which a page request is answered from it.
#include "framework/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

#include "framework/invoke.h"

namespace tg::fw {
namespace {

Bytes compress(std::string_view text) {
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Passed in as the room in out and handed back as the number of bytes written, so the cut below
  // drops the unused tail.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

// A table laid out the way the generator lays it out.
class Table {
 public:
  explicit Table(const std::map<std::string, std::string>& files) {
    for (const auto& [key, text] : files) {
      keys_.push_back(key);
      Bytes packed = compress(text);
      // The key stays blank until keys_ has stopped growing: growth can move the strings, and a
      // view into a short one would then dangle.
      rows_.push_back({"", static_cast<std::uint32_t>(blob_.size()),
                       static_cast<std::uint32_t>(packed.size())});
      blob_.insert(blob_.end(), packed.begin(), packed.end());
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i].key = keys_[i];
    // A power of two at least twice the row count: six rows give 16 slots. At least half stay
    // empty, so probing always meets a free slot; with no rows there is one empty slot.
    std::size_t size = 1;
    while (size < rows_.size() * 2) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // The mask stands in for a modulo because size is a power of two. A taken slot moves the row
      // to the next one, wrapping from 15 to 0 in a table of 16.
      std::size_t slot = asset_key_hash(rows_[i].key) & (size - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
      // Zero marks an empty slot, so row 0 is stored as 1.
      slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }
  EmbeddedAssets assets() const { return EmbeddedAssets({blob_.data(), rows_, slots_, {}}); }

 private:
  std::vector<std::string> keys_;
  std::vector<StaticAssetEntry> rows_;
  std::vector<std::uint32_t> slots_;
  Bytes blob_;
};

std::string text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

const Table& table() {
  // Static, so the blob that assets() points into outlives each test.
  static const Table t({{"/index.html", "<main>app</main>"},
                        {"/tray.html", "<main>tray</main>"},
                        {"/assets/main.js", "console.log(1)"},
                        {"/docs/index.html", "docs"},
                        {"/a b.css", "spaced"},
                        {"/icons/icon-32.png", std::string("\x89PNG\0\1", 6)}});
  return t;
}

TEST(EmbeddedAssets, LooksUpExactKeysAndDecompressesEachTime) {
  const auto assets = table().assets();
  EXPECT_EQ(text(*assets.get("/tray.html")), "<main>tray</main>");
  // The length is given because the bytes hold a NUL: without it the expected string would end
  // after four bytes.
  EXPECT_EQ(text(*assets.get("/icons/icon-32.png")), std::string("\x89PNG\0\1", 6));
  // Keys match by exact case and with their leading slash; get() itself falls back to nothing.
  EXPECT_FALSE(assets.get("/Tray.html"));
  EXPECT_FALSE(assets.get("tray.html"));
  std::size_t seen = 0;
  assets.iterate([&](std::string_view, std::span<const std::uint8_t>) { ++seen; });
  EXPECT_EQ(seen, 6u);
}

TEST(EmbeddedAssets, PageRequestsFollowTheFallbackRules) {
  const auto assets = table().assets();
  struct Row {
    std::string path, key;
    std::optional<std::string_view> type;
  };
  // "/tray" gains ".html", "/docs" gains "/index.html", and "%20" is decoded before the lookup. A
  // path that still matches nothing, such as "/Tray.html", gets the main page.
  for (const Row& row : std::initializer_list<Row>{
           {"", "/index.html", "text/html"},
           {"/", "/index.html", "text/html"},
           {"/index.html", "/index.html", "text/html"},
           {"/tray", "/tray.html", "text/html"},
           {"/docs", "/docs/index.html", "text/html"},
           {"/assets/main.js", "/assets/main.js", "text/javascript"},
           {"/a%20b.css", "/a b.css", "text/css"},
           {"/s/0A1B2C3D4E5F6/Notes/Plan.md", "/index.html", "text/html"},
           {"/Tray.html", "/index.html", "text/html"},
           {"/icons/icon-32.png", "/icons/icon-32.png", "image/png"},
       }) {
    auto resolved = resolve_page_request(assets, row.path);
    ASSERT_TRUE(resolved) << row.path;
    EXPECT_EQ(resolved->key, row.key) << row.path;
    EXPECT_EQ(resolved->mime_type, row.type) << row.path;
  }
  EXPECT_EQ(resolve_page_request(assets, "/")->bytes,
            resolve_page_request(assets, "/index.html")->bytes);
}

TEST(Assets, UnknownExtensionsAreLeftToSniffingAndDamageIsNoAnswer) {
  EXPECT_EQ(mime_type_for("/x.WOFF2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/site.webmanifest"), "application/manifest+json");
  EXPECT_FALSE(mime_type_for("/LICENSE"));
  EXPECT_FALSE(mime_type_for("/x.unknown"));
  // Half of a valid stream is a truncated one, which must give no result, not a partial text.
  Bytes damaged = compress(std::string(5000, 'x'));
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(brotli_decode(damaged));
}

}  // namespace
}  // namespace tg::fw
