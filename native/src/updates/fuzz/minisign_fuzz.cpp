// The minisign key and signature readers over text from the network and the configuration.
// The input is a key file, then a line "--", then a signature file, then "--" and the signed
// message; each part is also read alone, so the readers see whole inputs as well as splits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tg::updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_public_key(text);
  (void)public_key_from_base64(text);
  (void)parse_signature(text);
  (void)signature_from_base64(text);

  const auto cut = text.find("\n--\n");
  if (cut == std::string_view::npos) return 0;
  const std::string_view rest = text.substr(cut + 4);
  const auto cut2 = rest.find("\n--\n");
  const std::string_view signature_text = rest.substr(0, cut2);
  const std::string_view message = cut2 == std::string_view::npos ? "" : rest.substr(cut2 + 4);
  auto key = parse_public_key(text.substr(0, cut));
  auto signature = parse_signature(signature_text);
  if (key && signature) {
    (void)verify(*key, *signature,
                 std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    (void)key_id_text(signature->key_id);
  }
  return 0;
}
