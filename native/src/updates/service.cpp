/*
 * Asks the update service for a release record, decides whether it offers a newer version, and
 * downloads and checks the archive it names. check_for_update drives the order: local settings are
 * parsed before any request, the record is read and compared before the download, and the archive
 * is parsed only after its signature and signed version have been accepted. Each request runs to
 * its end on the calling thread in its own event loop, so no state is shared between checks.
 * Errors carry text ready to show, which is why some are passed on without a prefix.
 */
#include "updates/service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "base/json_nesting.h"
#include "helper/net/http_client.h"
#include "helper/net/net.h"
#include "updates/archive.h"
#include "updates/minisign.h"
#include "updates/version.h"
#include "url/url.h"

namespace tg::updates {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kRecordBound = 1 << 20;
constexpr std::size_t kRecordDepth = 32;

// The whole request, bounded by `limit` from its start to the last byte of the answer. Runs a
// loop of its own on the calling thread.
Result<net::HttpAnswer> fetch(const std::string& address, std::string_view accept,
                              std::chrono::milliseconds limit) {
  auto url = parse_url(address);
  if (!url) return Error{url.error()};
  // This covers the archive's address too, which comes from the record and not from the settings.
  if (url->scheme != "https" || !url->host || url->host->empty()) {
    return Error{address + " is not an https address"};
  }
  net::Endpoint endpoint{url->scheme, url->hostname(),
                         url->port.value_or(*special_default_port(url->scheme))};
  asio::io_context io;
  net::NetTimes times;
  // These cap single stages of the request, and several stages could together exceed `limit`; the
  // deadline timer below bounds their sum.
  times.phase = std::min(times.phase, limit);
  times.read = std::min(times.read, limit);
  auto client = net::make_http_client(io, times, true);
  if (!client) return Error{client.error()};
  net::HttpRequest request;
  request.method = "GET";
  request.endpoint = endpoint;
  request.target = url->pathname() + url->search();
  request.host_header = url->host_text();
  request.headers = {{"accept", std::string(accept)}};

  // The callbacks capture these locals by reference, which works because they run inside
  // `io.run()` below, while this frame is alive.
  std::optional<Result<net::HttpAnswer>> outcome;
  bool timed_out = false;
  asio::steady_timer deadline(io, limit);
  auto call = (*client)->send(std::move(request), [&](Result<net::HttpAnswer> answer) {
    outcome.emplace(std::move(answer));
    // A pending timer keeps the loop running. Without this cancel a quick answer would still be
    // held back until the whole limit had passed.
    deadline.cancel();
  });
  deadline.async_wait([&](const boost::system::error_code& error) {
    // A cancelled wait arrives here with an error. `outcome` is tested as well because the timer
    // may already have expired when the answer came; the answer then wins.
    if (error || outcome) return;
    timed_out = true;
    call->cancel();
  });
  io.run();
  call.reset();
  (*client).reset();
  // Tested before `outcome`, since cancelling the call may itself deliver an error answer that
  // would hide the real reason.
  if (timed_out) return Error{"the service did not answer in time"};
  // The loop also ends when no work is left, even if the callback never ran.
  if (!outcome) return Error{"the request ended without an answer"};
  return std::move(*outcome);
}

std::string status_line(const net::HttpAnswer& answer) {
  std::string text = std::to_string(answer.status);
  // Gives "404 Not Found", or "404" alone when the server sent no reason text.
  if (!answer.status_text.empty()) text += " " + answer.status_text;
  return text;
}

// A missing member and one that is not a string both give null. The pointer refers into `record`
// and holds only while that is unchanged.
const std::string* text_member(const nlohmann::ordered_json& record, const char* key) {
  auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t start = 0;
  // Fields are compared whole, so "version:1.2.0" does not match a wanted "version:1.2". In
  // "timestamp:5\tversion:1.2.0" the first field ends at 11, the second starts at 12 and ends at
  // 25, the comment's size; without a match `start` becomes 26 and the loop ends.
  while (start <= comment.size()) {
    std::size_t end = comment.find('\t', start);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<ReleaseRecord> read_release_record(std::string_view body) {
  const Error bad_record{"could not check for an update: the release record is not valid"};
  // Size and nesting are checked on the raw text, so an oversized or deeply nested body is
  // rejected before a JSON tree is built from it.
  if (body.size() > kRecordBound || json_nesting(body, kRecordDepth) > kRecordDepth) {
    return bad_record;
  }
  ReleaseRecord release;
  // The last argument turns exceptions off; invalid JSON yields a discarded value, tested next.
  release.record = nlohmann::ordered_json::parse(body, nullptr, false);
  if (release.record.is_discarded() || !release.record.is_object()) return bad_record;
  const std::string* version_text = text_member(release.record, "version");
  const std::string* address = text_member(release.record, "url");
  const std::string* signature_text = text_member(release.record, "signature");
  if (!version_text || !address || !signature_text) return bad_record;
  auto version = parse_version(*version_text);
  if (!version) return Error{"could not check for an update: " + version.error()};
  release.version = std::move(version).value();
  release.version_text = *version_text;
  release.url = *address;
  release.signature = *signature_text;
  return release;
}

std::string endpoint_address(const UpdateSource& source) {
  // The origin must have no trailing slash, or the path would begin with two.
  return source.origin + "/api/updates/linux/x86_64/" + source.running_version;
}

Result<std::optional<FoundUpdate>> check_for_update(const UpdateSource& source) {
  auto running = parse_version(source.running_version);
  if (!running) return Error{"could not check for an update: " + running.error()};
  auto key = public_key_from_base64(source.pubkey);
  if (!key) return Error{"could not check for an update: " + key.error()};

  auto answer = fetch(endpoint_address(source), "application/json", source.record_limit);
  if (!answer) return Error{"could not check for an update: " + answer.error()};
  if (answer->status == 204) return std::optional<FoundUpdate>{};
  if (answer->status != 200) {
    return Error{"could not check for an update: the update service answered " +
                 status_line(*answer)};
  }
  auto release = read_release_record(
      std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()));
  if (!release) return Error{release.error()};
  // Not newer: nothing to offer, whatever else the record says.
  if (compare_versions(release->version, *running) <= 0) return std::optional<FoundUpdate>{};

  // The signature is parsed before the download, so a malformed one costs no archive transfer.
  auto signature = signature_from_base64(release->signature);
  if (!signature) return Error{signature.error()};
  auto archive = fetch(release->url, "application/octet-stream", source.archive_limit);
  if (!archive) return Error{"could not download the update: " + archive.error()};
  if (archive->status != 200) {
    return Error{"could not download the update: the server answered " + status_line(*archive)};
  }
  // The archive parser below reads only bytes that have passed this check.
  auto comment = verify(*key, *signature, archive->body);
  if (!comment) return Error{comment.error()};
  // The record itself is unsigned, so its version counts only once the signed comment repeats it.
  // The comparison uses the text as written, so a different spelling of an equal version is
  // refused.
  if (!names_version(*comment, release->version_text)) {
    return Error{"the update's signature is for another version than " + release->version_text};
  }
  // The plan is used only as a test that the archive can be read; the update carries the bytes,
  // and installing takes those.
  if (auto plan = read_archive(archive->body); !plan) return Error{plan.error()};

  FoundUpdate found;
  found.version = release->version_text;
  found.record = std::move(release->record);
  found.archive = std::move(archive->body);
  return std::optional<FoundUpdate>(std::move(found));
}

nlohmann::ordered_json update_info(const FoundUpdate& update) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = update.version;
  auto required = update.record.find("required");
  // The order matters: the iterator is tested before use, and `get<bool>` would throw on another
  // type. A "required" of 1 or "true" therefore gives false.
  info["required"] =
      required != update.record.end() && required->is_boolean() && required->get<bool>();
  return info;
}

std::string app_host() {
  // The table is checked when the build is configured and always names `app`.
  auto table = nlohmann::json::parse(net::embedded_hosts_json(), nullptr, false);
  // An unreadable table or a missing `app` gives an empty string, not an error.
  if (!table.is_object()) return {};
  auto app = table.find("app");
  return app != table.end() && app->is_string() ? app->get<std::string>() : std::string();
}

}  // namespace tg::updates
