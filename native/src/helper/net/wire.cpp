/*
 * Takes the session token out of an answer before the answer is passed on. An answer that names a
 * content encoding is refused first; a wire body is then inflated into a separate buffer, and
 * other bodies are scanned as they are. When a token is found, the old body is overwritten, the
 * rewritten text takes its place and the headers are adjusted to match. Without one, body and
 * headers stay as they came. The inflater lives for one call, so no state is shared between
 * answers.
 */
#include "helper/net/wire.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>

namespace tg::net {
namespace {

// The size here is fixed text, while the limit applied is the caller's bound: change the two
// together.
constexpr std::string_view kTooLarge = "fetch: the answer is larger than 64 MiB";

std::string_view trim_spaces(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\r\n";
  const auto start = text.find_first_not_of(kSpaces);
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpaces);
  return text.substr(start, end - start + 1);
}

// Whether `text` is `lowered` with its ASCII letters in any case.
bool equals_in_any_case(std::string_view text, std::string_view lowered) {
  // The sizes are compared first because std::equal reads as many characters from lowered as text
  // has. Only text is folded, so lowered must already be in lower case.
  return text.size() == lowered.size() &&
         std::equal(text.begin(), text.end(), lowered.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Owns one raw inflater for the length of a call.
struct Inflater {
  z_stream stream{};
  bool ready = false;
  // Negative window bits select raw DEFLATE, with no zlib header or checksum around the data.
  Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  // zlib's internal state points back at its z_stream, and a copy would end the same state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  std::string message(const char* fallback) const {
    return stream.msg != nullptr ? stream.msg : fallback;
  }
};

}  // namespace

bool is_wire_type(std::string_view content_type) {
  const auto semi = content_type.find(';');
  // Without a ";" semi is npos, and substr then takes the whole text.
  return equals_in_any_case(trim_spaces(content_type.substr(0, semi)), kWireContentType);
}

std::variant<std::string, InflateFailure> inflate_wire(std::span<const std::uint8_t> compressed,
                                                       std::size_t bound) {
  Inflater inflater;
  if (!inflater.ready) return InflateFailure{InflateFault::broken, "no inflater"};
  const std::string_view dictionary = wire_dictionary();
  // A raw stream has no header that could ask for a dictionary, so it is set before the first
  // inflate call.
  if (inflateSetDictionary(&inflater.stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK) {
    return InflateFailure{InflateFault::broken, inflater.message("the dictionary was refused")};
  }
  std::string out;
  // One byte past the bound tells "exactly the bound" from "more".
  const std::size_t room = bound + 1;
  // The first guess is four times the input, at least 64 KiB and never above room: 1 KiB of input
  // starts at 64 KiB, 100 KiB at 400 KiB. The loop doubles it when it fills.
  out.resize(std::min(room, std::max<std::size_t>(compressed.size() * 4, 64 * 1024)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= room) break;
      out.resize(std::min(room, out.size() * 2));
    }
    // zlib counts in uInt, which may be narrower than size_t, so input and output are offered in
    // slices of at most 1 GiB.
    const std::size_t in_now =
        std::min<std::size_t>(compressed.size() - consumed, std::size_t{1} << 30);
    const std::size_t out_now = std::min<std::size_t>(out.size() - produced, std::size_t{1} << 30);
    inflater.stream.next_in = const_cast<Bytef*>(compressed.data() + consumed);
    inflater.stream.avail_in = static_cast<uInt>(in_now);
    inflater.stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    inflater.stream.avail_out = static_cast<uInt>(out_now);
    const int status = inflate(&inflater.stream, Z_NO_FLUSH);
    consumed += in_now - inflater.stream.avail_in;
    produced += out_now - inflater.stream.avail_out;
    if (status == Z_STREAM_END) {
      // A second stream after the first would be read by a reader that goes on, and never by
      // the scan for a session: such a body is refused.
      if (consumed < compressed.size()) {
        OPENSSL_cleanse(out.data(), produced);
        return InflateFailure{InflateFault::broken,
                              "the compressed answer has bytes after its end"};
      }
      break;
    }
    // Z_BUF_ERROR means only that no progress was possible. With output space left and the input
    // used up, the stream is cut short; otherwise the next turn offers more of either.
    if (status == Z_BUF_ERROR && consumed == compressed.size() && produced < out.size()) {
      OPENSSL_cleanse(out.data(), produced);
      return InflateFailure{InflateFault::broken, "the compressed answer ends early"};
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      OPENSSL_cleanse(out.data(), produced);
      return InflateFailure{InflateFault::broken,
                            inflater.message("the compressed answer is broken")};
    }
  }
  if (produced > bound) {
    OPENSSL_cleanse(out.data(), produced);
    return InflateFailure{InflateFault::tooLarge, {}};
  }
  out.resize(produced);
  return out;
}

namespace {

// The answer's length as its headers tell it, once its body was rewritten; a body withheld
// whole has no type either.
void retell_length(HeaderList& headers, std::size_t size) {
  // Only an existing length is corrected; none is added. Names are matched in lower case exactly.
  for (auto& [name, value] : headers) {
    if (name == "content-length") value = std::to_string(size);
  }
  if (size == 0) {
    std::erase_if(headers, [](const auto& header) { return header.first == "content-type"; });
  }
}

// The encoding an answer names, when it names one: the helper asks for none, and the scan for a
// session reads only plain bytes (a gzip body hides the member's name from it).
std::optional<std::string> named_encoding(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    const std::string_view coding = trim_spaces(value);
    // An empty coding or "identity" leaves the bytes plain, so the search goes on to any further
    // header of that name.
    if (coding.empty() || equals_in_any_case(coding, "identity")) continue;
    return std::string(coding);
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<TakenSession>> take_answer_session(HeaderList& headers,
                                                        std::vector<std::uint8_t>& body,
                                                        std::size_t bound) {
  if (auto coding = named_encoding(headers)) {
    cleanse(body);
    return Error{"fetch failed reading the answer: the answer is encoded as " + *coding +
                 ", and the helper reads only unencoded answers from the service"};
  }
  auto type = std::find_if(headers.begin(), headers.end(),
                           [](const auto& header) { return header.first == "content-type"; });
  // An empty body holds no DEFLATE stream and would fail as ending early, so it takes the plain
  // path whatever its type.
  const bool wire = type != headers.end() && is_wire_type(type->second) && !body.empty();
  if (!wire) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto taken = take_session_token(text);
    if (taken) {
      // From here text views overwritten bytes and must not be read; the rewritten text has to be
      // held apart from body.
      cleanse(body);
      body.assign(taken->rewritten.begin(), taken->rewritten.end());
      retell_length(headers, body.size());
    }
    return taken;
  }
  auto inflated = inflate_wire(body, bound);
  if (auto* failure = std::get_if<InflateFailure>(&inflated)) {
    if (failure->fault == InflateFault::tooLarge) return Error{std::string(kTooLarge)};
    return Error{"fetch failed reading the answer: the wire answer does not inflate: " +
                 failure->detail};
  }
  std::string& text = std::get<std::string>(inflated);
  auto taken = take_session_token(text);
  if (!taken) return std::optional<TakenSession>{};
  // The inflated copy held the token too, so both it and the compressed body are overwritten.
  OPENSSL_cleanse(text.data(), text.size());
  cleanse(body);
  body.assign(taken->rewritten.begin(), taken->rewritten.end());
  // The type iterator must be used before retell_length, whose erase can invalidate it.
  type->second = "application/json";
  retell_length(headers, body.size());  // after the type: a withheld body has none
  return taken;
}

void cleanse(std::vector<std::uint8_t>& secret) noexcept {
  // Unlike a plain memset before a release, OPENSSL_cleanse is not optimised away. It covers
  // size() bytes, so it must run before clear() sets that to zero.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace tg::net
