/*
 * Looks up compressed page assets by key, decompresses them and picks the asset that answers a
 * page path. resolve_page_request tries candidate keys through the provider's get, which in
 * EmbeddedAssets runs find and then brotli_decode; the key that matched decides the content type.
 * The table is only read, and each get returns a fresh buffer.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/percent.h"

namespace tg::fw {

const StaticAssetEntry* EmbeddedAssets::find(std::string_view key) const {
  const auto& slots = table_.slots;
  if (slots.empty()) return nullptr;
  const std::size_t mask = slots.size() - 1;
  // The mask wraps the probe: with 8 slots, index 7 is followed by (7 + 1) & 7 = 0. Counting
  // probes ends the search even when no slot is free.
  for (std::size_t i = asset_key_hash(key) & mask, probes = 0; probes < slots.size();
       i = (i + 1) & mask, ++probes) {
    const std::uint32_t slot = slots[i];
    // A free slot ends the chain, since an entry with this hash would have been placed here or
    // earlier.
    if (slot == 0) return nullptr;
    const StaticAssetEntry& entry = table_.entries[slot - 1];
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const StaticAssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decode({table_.blob + entry->offset, entry->size});
}

void EmbeddedAssets::iterate(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  for (const StaticAssetEntry& entry : table_.entries) {
    visit(entry.key, {table_.blob + entry.offset, entry.size});
  }
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The minimum of 4096 keeps the buffer from starting at size 0, which doubling could never
  // enlarge.
  out.resize(std::max<std::size_t>(compressed.size() * 4, 4096));
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  std::size_t written = 0;
  BrotliDecoderResult result;
  do {
    if (written == out.size()) out.resize(out.size() * 2);
    // Recomputed each round because resize may move the buffer.
    std::uint8_t* next_out = out.data() + written;
    std::size_t available_out = out.size() - written;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    written = out.size() - available_out;
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Bytes left over after the end of the stream also count as damage.
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early asks for more input, which there is none of: damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string_view> mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".pdf", "application/pdf"},   {".xml", "application/xml"},
  }};
  const std::size_t slash = key.rfind('/');
  // Only the last path component is searched, so the dot in "/v1.2/readme" is not taken for an
  // extension.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    // Only the key's side is lowercased, so suffixes in kTypes must be lowercase. The size test
    // keeps std::equal within the suffix.
    if (ext.size() == suffix.size() &&
        std::equal(ext.begin(), ext.end(), suffix.begin(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
      return type;
    }
  }
  return std::nullopt;
}

std::optional<ResolvedAsset> resolve_page_request(const AssetProvider& assets,
                                                  std::string_view path) {
  std::string decoded = percent_decode(path);
  if (decoded.empty() || decoded == "/") decoded = "/index.html";
  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The
  // first that yields bytes wins.
  for (std::string key :
       {decoded, decoded + ".html", decoded + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.get(key)) {
      // Taken before key is moved; the view points into the static type table, so it stays valid.
      auto type = mime_type_for(key);
      return ResolvedAsset{std::move(key), std::move(*bytes), type};
    }
  }
  return std::nullopt;
}

}  // namespace tg::fw
