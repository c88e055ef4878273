/*
 * Carries a decoded method code to the code that does the work. serve_request picks a handler,
 * which reads its fields in wire order, stops at the first error and hands the checked values to
 * the store, the held replies or the app. The answer goes out through the caller's writer, and
 * nothing is kept between calls.
 */
#include "transport/mod/serve.h"

#include <cstdlib>
#include <string_view>

#include "base/home.h"
#include "base/utf8.h"
#include "transport/mod/keys.h"
#include "transport/mod/store_commands.h"
#include "transport/mod/stored.h"

namespace tg::transport {
namespace {

// Every text that is checked is copied out of the request first: on the fast road the
// request's bytes may lie where the page can still write while the check runs.
Result<std::string> read_text(RequestReader& reader) {
  auto field = reader.text();
  if (!field) return Error{field.error()};
  std::string text(reinterpret_cast<const char*>(field->data()), field->size());
  if (!is_valid_utf8(text)) return Error{kNotUtf8};
  return text;
}

Result<void> serve_page_request(TransportApp& app, std::uint32_t source, Bytes payload,
                                AnswerWriter& writer) {
  // Exactly two u32 fields, so the size is settled up front and both loads stay within the
  // payload.
  if (payload.size() < 8) return Error{kEndedEarly};
  if (payload.size() > 8) return Error{kBytesPastLastField};
  return app.held_replies().serve_page(source, load_u32(payload.data()),
                                       load_u32(payload.data() + 4), writer);
}

Result<void> serve_files(TransportApp& app, TransportMethod method, Bytes payload,
                         AnswerWriter& writer) {
  auto data_folder = app.app_folder();
  if (!data_folder) return Error{data_folder.error()};
  const auto files = files_folder(*data_folder);
  RequestReader reader(payload);
  // All four files methods start with the key, so it is read and checked once here, before any
  // store function runs.
  auto text = read_text(reader);
  if (!text) return Error{text.error()};
  auto key = check_payload_key(std::move(*text));
  if (!key) return Error{key.error()};
  switch (method) {
    case TransportMethod::filesWrite: {
      auto offset = reader.u64();
      if (!offset) return Error{offset.error()};
      // The data has no length field: it is every byte after the offset, which is why no finish()
      // follows.
      auto length = write_part(files, *key, *offset, reader.rest());
      if (!length) return Error{length.error()};
      std::uint8_t field[8];
      store_u64(field, *length);
      writer.write(field);
      return {};
    }
    case TransportMethod::filesCommit: {
      auto total = reader.u64();
      if (!total) return Error{total.error()};
      // Trailing bytes are refused before the commit, so a malformed request changes nothing on
      // disk.
      if (auto done = reader.finish(); !done) return done;
      return commit_part(files, *key, *total);
    }
    case TransportMethod::filesAbort: {
      if (auto done = reader.finish(); !done) return done;
      return abort_part(files, *key);
    }
    case TransportMethod::filesRead: {
      auto offset = reader.u64();
      if (!offset) return Error{offset.error()};
      auto length = reader.u32();
      if (!length) return Error{length.error()};
      if (auto done = reader.finish(); !done) return done;
      // A longer ask is cut, not refused: 10,000,000 becomes 8,388,608. The cast loses nothing,
      // since the cap fits in 32 bits.
      const auto capped = static_cast<std::uint32_t>(std::min<std::uint64_t>(*length, kPageSize));
      return read_stored(files, *key, *offset, capped, writer);
    }
    // serve_request sends only the four files methods here, so this answers a caller that passes
    // another one.
    default:
      return Error{"not a files method"};
  }
}

Result<void> serve_scan(TransportApp& app, Bytes payload, AnswerWriter& writer) {
  RequestReader reader(payload);
  auto folder = read_text(reader);
  if (!folder) return Error{folder.error()};
  auto flag = reader.u32();
  if (!flag) return Error{flag.error()};
  // Checked before the optional texts, as an unknown flag leaves the rest of the layout unknown.
  // Flags 5 leave 4 after the mask and fail; 0 to 3 pass.
  if ((*flag & ~(kScanRootFollows | kScanStampsFollow)) != 0) return Error{kUnknownScanFlags};
  // None means the flag was not set; a flagged text of zero length arrives as an empty string
  // instead.
  std::optional<std::string> root_id;
  if ((*flag & kScanRootFollows) != 0) {
    auto root = read_text(reader);
    if (!root) return Error{root.error()};
    root_id = std::move(*root);
  }
  std::optional<std::string> known;
  // Comes after the root id because the fields have no tags. With flags 2 the first text after the
  // flags is the stamps; with flags 3 it is the second.
  if ((*flag & kScanStampsFollow) != 0) {
    auto stamps = read_text(reader);
    if (!stamps) return Error{stamps.error()};
    known = std::move(*stamps);
  }
  if (auto done = reader.finish(); !done) return done;
  auto answer = app.scan_shelf_folder(*folder, root_id, known);
  if (!answer) return Error{answer.error()};
  writer.write({reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()});
  return {};
}

Result<void> serve_execute(TransportApp& app, Bytes payload, AnswerWriter& writer) {
  RequestReader reader(payload);
  auto folder = read_text(reader);
  if (!folder) return Error{folder.error()};
  // The operation's body runs to the payload's end without a count, so there are no trailing bytes
  // to refuse.
  const Bytes rest = reader.rest();
  const std::string body(reinterpret_cast<const char*>(rest.data()), rest.size());
  auto answer = app.execute_disk_op(*folder, body);
  if (!answer) return Error{answer.error()};
  writer.write({reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()});
  return {};
}

}  // namespace

// The base class has no mirror: an app that does not override this, or execute_disk_op, answers
// every such request with an error.
Result<std::string> TransportApp::scan_shelf_folder(const std::string& folder,
                                                    const std::optional<std::string>&,
                                                    const std::optional<std::string>&) {
  return Error{"shelf folder " + folder + " is not open"};
}

Result<std::string> TransportApp::execute_disk_op(const std::string& folder, const std::string&) {
  return Error{"shelf folder " + folder + " is not open"};
}

Result<std::filesystem::path> home_data_folder() {
  auto home = home_folder();
  if (!home) return home;
  // Only builds the path; nothing is created here.
  return *home / ".tesselgrove";
}

Result<void> serve_request(TransportApp& app, std::uint32_t source, TransportMethod method,
                           Bytes payload, AnswerWriter& writer) {
  switch (method) {
    case TransportMethod::ping:
      // Echoes the payload unchanged; an empty ping writes an empty answer.
      writer.write(payload);
      return {};
    case TransportMethod::page:
      return serve_page_request(app, source, payload, writer);
    case TransportMethod::filesWrite:
    case TransportMethod::filesCommit:
    case TransportMethod::filesAbort:
    case TransportMethod::filesRead:
      return serve_files(app, method, payload, writer);
    case TransportMethod::mirrorScan:
      return serve_scan(app, payload, writer);
    case TransportMethod::mirrorExecute:
      return serve_execute(app, payload, writer);
  }
  // Every enumerator returns above, so only a value outside the enum gets here. With no default
  // case, a compiler can warn when a new method is left out of the switch.
  return Error{"no such method"};
}

}  // namespace tg::transport
