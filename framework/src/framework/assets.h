#pragma once

// The embedded page assets: a read-only table built at compile time, each entry one raw
// brotli stream, and the rules by which the app scheme answers a page request from it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tg::fw {

// What the framework asks of an asset source.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The decompressed bytes of the entry, or none when no entry has that exact key.
  // Decompresses on every call: nothing is cached. Thread rule: any thread.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> get(
      std::string_view key) const = 0;
  // Every (key, compressed bytes) pair, in table order.
  virtual void iterate(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const = 0;
  // One "'sha256-<base64>'" text for every script asset.
  [[nodiscard]] virtual std::span<const std::string_view> script_hashes() const = 0;
};

struct StaticAssetEntry {
  std::string_view key;  // "/index.html", "/assets/main.js"
  std::uint32_t offset;  // of the compressed bytes in the blob
  std::uint32_t size;
};

// The generated table: entries in table order, and an open-addressing index over their keys
// (a power-of-two count of slots, each 0 or an entry index plus one, probed linearly from
// `asset_key_hash(key)`), so that a lookup allocates nothing.
struct StaticAssetTable {
  const std::uint8_t* blob = nullptr;
  std::span<const StaticAssetEntry> entries;
  std::span<const std::uint32_t> slots;
  std::span<const std::string_view> script_hashes;
};

// FNV-1a, 64 bits; the generator computes the same.
[[nodiscard]] constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

class EmbeddedAssets final : public AssetProvider {
 public:
  explicit EmbeddedAssets(StaticAssetTable table) : table_(table) {}
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override;
  [[nodiscard]] std::span<const std::string_view> script_hashes() const override {
    return table_.script_hashes;
  }
  [[nodiscard]] const StaticAssetEntry* find(std::string_view key) const;

 private:
  StaticAssetTable table_;
};

// Decodes one raw brotli stream; none when the stream is damaged.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decode(
    std::span<const std::uint8_t> compressed);

struct ResolvedAsset {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string_view> mime_type;  // none: left to content sniffing
};

// The answer to a page request for `path` (the URL's path, still percent-encoded): the entry
// for the path, else the path with ".html", else the path and "/index.html", else
// "/index.html" itself, so every route of the single-page application loads the page.
// None only when the table has no "/index.html" either.
[[nodiscard]] std::optional<ResolvedAsset> resolve_page_request(const AssetProvider& assets,
                                                                std::string_view path);

// The content type for a key's extension, or none for an unknown one.
[[nodiscard]] std::optional<std::string_view> mime_type_for(std::string_view key);

}  // namespace tg::fw
