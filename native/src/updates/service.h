#pragma once

// The update service: one address per check, "https://{app host}/api/updates/linux/x86_64/
// {running version}". It answers 204 when there is nothing newer, or 200 with a release record
// (JSON: `version`, `url` of the archive, `signature` = the minisign signature file in base64,
// optional `required`). The archive is downloaded, its signature checked against the configured
// key, its signed trusted comment must name the record's version ("version:{v}" among its
// tab-separated fields) and that version must be newer than the running one, so an old signed
// release cannot be replayed. Only then is the update answered; nothing is kept before.
//
// Thread rule: any thread but the UI thread (the requests run to their end on the caller).

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updates/version.h"

namespace tg::updates {

struct UpdateSource {
  std::string origin;           // "https://host[:port]"
  std::string pubkey;           // the key file's text in base64, as the context holds it
  std::string running_version;  // the application's own
  // Each request's whole time, from connecting to the last byte of the answer.
  std::chrono::milliseconds record_limit{60'000};
  std::chrono::milliseconds archive_limit{600'000};
};

struct FoundUpdate {
  std::string version;
  nlohmann::ordered_json record;  // the release record as the service answered it
  std::vector<std::uint8_t> archive;
};

// The release record of a 200 answer, read but not yet trusted: the archive it names must still
// carry a signature of the configured key for its version.
struct ReleaseRecord {
  Version version;
  std::string version_text;  // as the record wrote it
  std::string url;           // the archive's address
  std::string signature;     // the minisign signature file in base64
  nlohmann::ordered_json record;
};

// Reads a release record (a JSON object of at most 1 MiB and 32 levels with text members
// `version`, `url` and `signature`, the version a release version), failing with the text a
// check reports.
[[nodiscard]] Result<ReleaseRecord> read_release_record(std::string_view body);

// The one address a check asks.
[[nodiscard]] std::string endpoint_address(const UpdateSource& source);

// Checks, downloads and verifies: none when nothing newer exists, else the verified update.
[[nodiscard]] Result<std::optional<FoundUpdate>> check_for_update(const UpdateSource& source);

// {version, required}: `required` is the record's "required" when it is a JSON boolean, false
// otherwise.
[[nodiscard]] nlohmann::ordered_json update_info(const FoundUpdate& update);

// The host of the web application: the key `app` of the embedded host table.
[[nodiscard]] std::string app_host();

}  // namespace tg::updates
