// The release record the update service answers with (bytes from the network): read, its version
// compared with the running one, its signature text read, and what the page is told of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/minisign.h"
#include "updates/service.h"
#include "updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tg::updates;
  static const Version running = *parse_version("1.4.2");
  auto release = read_release_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!release) return 0;
  // The version read is the one the record wrote.
  auto again = parse_version(release->version_text);
  if (!again || compare_versions(*again, release->version) != 0) std::abort();
  (void)compare_versions(release->version, running);
  (void)signature_from_base64(release->signature);
  FoundUpdate found;
  found.version = release->version_text;
  found.record = std::move(release->record);
  (void)update_info(found);
  return 0;
}
