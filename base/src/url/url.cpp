// The WHATWG basic URL parser (no state override: setters re-parse a whole href) and the
// host parser with its IPv4, IPv6 and opaque forms. It works on UTF-8 bytes: every code
// point the states look at is ASCII, and a non-ASCII code point is percent-encoded byte by
// byte in every set, so bytes give the same result as code points.
#include "url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/percent.h"

namespace tg {
namespace {

// Bytes are read as 0 to 255, so -1 cannot be mistaken for one, not even for a NUL in the input.
constexpr int kEnd = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs is_hex(c) to hold. Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', and 'f' -
// 'a' + 10 is 15.
int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
// Folds ASCII letters only, so the bytes of a multi-byte character pass unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// --- percent-encode sets

enum class Set { c0, fragment, query, specialQuery, path, userinfo };

// Userinfo contains path, which contains query; fragment has its own list. "%" is in none of the
// sets, so escapes already in the input are kept and parsing an href again does not escape them
// twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0:
      return false;
    case Set::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // An apostrophe becomes %27 in the query of a special scheme and stays as it is in any other.
    case Set::specialQuery:
      return in_set(c, Set::query) || c == '\'';
    case Set::path:
      return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    // The high four bits pick the first digit and the low four the second: 0xE9 gives "%E9".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode_all(std::string_view text, Set set) {
  std::string out;
  for (char c : text) encode_into(out, static_cast<unsigned char>(c), set);
  return out;
}

// --- hosts

bool forbidden_host(unsigned char c) {
  // "%" is not refused here, so an opaque host may carry escapes; forbidden_domain adds it for
  // names that have already been decoded.
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) {
  // A "%" still present after decoding came from text such as "%2541", which decodes once to
  // "%41"; the host is refused, not decoded again.
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, which callers rely on when they use back(). The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The standard's IPv4 number parser; none on failure. Values past 2^32 stay distinguishable.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x10" is 16, "010" is octal 8, and "08" fails on its 8. A lone "0" is too short for either
  // prefix and stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // Only a bare "0x" is empty by now, and it counts as zero.
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap stops a long run of digits from wrapping round to a small value. 2^40 is above 2^32,
    // the largest limit parse_ipv4 applies, and 2^40 times 16 still fits in 64 bits.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // too big either way
  }
  return value;
}

// Decides whether parse_host must read a name as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_number(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even when ipv4_number would refuse them: "1.09" must go to parse_ipv4
  // and fail there, not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    // An empty part fails here, so "1..2" is refused.
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last one covers 5 - n bytes: it must be below 256 when there are four and
  // below 2^32 when it stands alone.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// Takes the text between the brackets and answers the address with brackets put back. `piece` is
// the next of eight 16-bit slots to fill; `compress` is the slot where the pieces after "::"
// begin, or -1 while no "::" has been seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEnd; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one slot itself, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused, since the zeros could then be shared between the two in more
      // than one way.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      // The four IPv4 bytes need two slots, so they can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEnd) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // Refuses a leading zero, as in "01"; a plain "0" passes.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimals share a slot: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. The slot
        // advances after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      // The loop above ends only at the end of the input, so nothing can follow the IPv4 part.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that never comes.
      if (at(p) == kEnd) return std::nullopt;
    } else if (at(p) != kEnd) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end, last one first, leaving zeros between. For "::1",
  // `compress` is 1 and `piece` is 2, so one swap takes the 1 from slot 1 to slot 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best_len starting at 1 means
    // a lone zero is written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes the "::"; at
      // slot 0 both are written here.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    // The body runs at least once, so a zero piece outside the run still gives "0".
    do {
      hex.insert(hex.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS #46 processing as the URL standard configures it: nontransitional, CheckBidi and
// CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. ICU reports the
// hyphen and length findings as errors too; with those checks off they are not failures.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Answers null when ICU could not open the object. That outcome is kept for the life of the
// process as well, and uts46_to_ascii then answers nothing.
const UIDNA* uts46() {
  // Built once; ICU's UTS #46 object is immutable and safe to share between threads.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// ICU's UTS #46 ToASCII of `domain`, its findings beside it; nothing when ICU cannot run.
std::optional<std::pair<std::string, std::uint32_t>> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The limit keeps the buffer size below, domain.size() * 4 + 64, within the int32_t that ICU
  // takes.
  if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  // The ASCII form is rarely longer than four bytes a code point; one retry with the size ICU
  // asks for covers any longer answer.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU answers the length it needs, which sizes the second attempt. A second
    // overflow falls through to the failure check.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // The text is answered even with findings left, so domain_to_ascii can decide which of them
    // refuse the domain.
    return std::pair{std::move(out), info.errors & ~kIgnoredIdnaErrors};
  }
  return std::nullopt;
}

bool ascii_digits(std::string_view label) {
  return !label.empty() &&
         std::all_of(label.begin(), label.end(), [](char c) { return is_digit(c); });
}

// Expects a domain that is already percent-decoded. An empty one comes back empty through the
// shortcut, and parse_host refuses it.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // The standard's shortcut: ASCII with no label beginning "xn--" is only lowered.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  bool punycode_label = false;
  // `at` may equal the size, so the empty label after a trailing dot is visited too; the next step
  // then goes past the size and ends the loop.
  for (std::size_t at = 0; at <= lowered.size();) {
    const std::size_t dot = std::min(lowered.find('.', at), lowered.size());
    if (std::string_view(lowered).substr(at, dot - at).starts_with("xn--")) punycode_label = true;
    at = dot + 1;
  }
  // A label beginning "xn--" goes to ICU although it is ASCII, because its Punycode has to be
  // checked.
  if (ascii && !punycode_label) return lowered;

  // Ill-formed UTF-8 reaches ICU as U+FFFD, which IDNA disallows: the standard's decode, then
  // failure.
  auto result = uts46_to_ascii(domain);
  if (!result) return std::nullopt;
  auto& [out, findings] = *result;
  // This is an equality, not a bit test: when another finding is set beside the Bidi one, the
  // domain stays refused.
  if (findings == UIDNA_ERROR_BIDI) {
    // A label of ASCII digits alone ("1" in "1.\u064A") is not held to the Bidi rule, as the
    // URL tests expect; RFC 5893 would refuse it for not starting with a letter. The rest of the
    // domain is checked again without such labels.
    std::string rest;
    for (std::size_t at = 0; at <= out.size();) {
      const std::size_t dot = std::min(out.find('.', at), out.size());
      const std::string_view label = std::string_view(out).substr(at, dot - at);
      if (!ascii_digits(label)) rest.append(rest.empty() ? "" : ".").append(label);
      at = dot + 1;
    }
    auto again = uts46_to_ascii(rest);
    // Only the finding is cleared; the answer is still `out`, with its digit labels.
    if (again && again->second == 0) findings = 0;
  }
  // ICU can map a whole domain away, a lone soft hyphen for example, so an empty answer fails too.
  if (findings != 0 || out.empty()) return std::nullopt;
  return std::move(out);
}

// Brackets mean IPv6 under any scheme. Otherwise a non-special scheme gets an opaque host, and a
// special one gets a domain that may turn out to be an IPv4 address.
std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An opaque host keeps its case and its escapes, and may be empty.
  if (not_special) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return encode_all(input, Set::c0);
  }
  // Decoding comes first, so "ex%61mple.com" and "example.com" are one host. The forbidden check
  // has to follow it: "a%2Fb" shows its slash only after this step.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- path helpers

bool is_drive_letter(std::string_view s, bool normalized) {
  // `normalized` accepts only the "C:" form; without it "C|" counts as well.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_drive_letter(std::string_view s) {
  // The two characters must be a whole segment: "C:" and "C:/x" count, "C:x" does not.
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2), false) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// `lower_text` must already be in lower case, since only `s` is folded.
bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_text[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) {
  return s == "." || equals_lower(s, "%2e");
}
bool double_dot(std::string_view s) {
  // The path state keeps an escaped dot as typed, so without these forms "%2E%2E" would stay in
  // the path as an ordinary segment.
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

void shorten(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The states of basic_parse: each decides how the next byte is read. A state that only chooses a
// direction steps back, so that its successor sees the same byte.
enum class State {
  schemeStart,
  scheme,
  noScheme,
  specialRelativeOrAuthority,
  pathOrAuthority,
  relative,
  relativeSlash,
  specialAuthoritySlashes,
  specialAuthorityIgnoreSlashes,
  authority,
  host,
  port,
  file,
  fileSlash,
  fileHost,
  pathStart,
  path,
  opaquePath,
  query,
  fragment
};

// Compares in lower case, which basic_parse ensures by lowering the scheme as it reads. "file" is
// special although special_default_port has no port for it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Runs a state machine over the cleaned text and fills one record, copying from `base` the parts a
// relative input leaves out. `base` may be null; nothing is answered when the input is not a URL.
std::optional<Url> basic_parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  Url url;
  State state = State::schemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(in.size());
  // Positions before the start and past the end both read as kEnd, so looking ahead needs no
  // bounds check of its own.
  auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEnd;
  };
  auto remaining_starts = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };
  auto rest = [&](std::ptrdiff_t p) {
    return p < size ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  // "?" opens the query and "#" the fragment; answers whether `c` was one of them.
  auto open_query_or_fragment = [&](int c) {
    if (c == '?') {
      // An empty text is not the same as no query: href() writes it as a bare "?". Setting it also
      // drops a query copied from the base.
      url.query = "";
      state = State::query;
      return true;
    }
    if (c == '#') {
      url.fragment = "";
      state = State::fragment;
      return true;
    }
    return false;
  };

  // `++p` runs after every state, so `--p` in a state means "read this byte again in the next
  // state", and an extra `++p` skips one byte more.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    // Worked out before the state runs, from the scheme known at that point. The scheme and
    // relative states set url.scheme themselves and so ask is_special_scheme again.
    const bool special = is_special_scheme(url.scheme);
    switch (state) {
      case State::schemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::noScheme;
          --p;
        }
        break;
      case State::scheme:
        if (c != kEnd && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (is_special_scheme(url.scheme) && base && base->scheme == url.scheme) {
            // With an http base, "http:page" is a relative reference; with no base, the same text
            // makes "page" the host.
            state = State::specialRelativeOrAuthority;
          } else if (is_special_scheme(url.scheme)) {
            state = State::specialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::pathOrAuthority;
            ++p;
          } else {
            // Without a slash after the colon the rest is one opaque text, as in "mailto:a", not a
            // list of segments.
            url.opaque_path = "";
            state = State::opaquePath;
          }
        } else {
          buffer.clear();
          state = State::noScheme;
          // `++p` then lands on the first byte again: "a/b" looked like a scheme until its slash.
          p = -1;
        }
        break;
      case State::noScheme:
        // An opaque path has no segments to resolve against, so such a base accepts only an input
        // that starts with "#".
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;
      case State::specialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::specialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;
      case State::pathOrAuthority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::relative:
        // `base` is not null here: noScheme has refused a null one, and specialRelativeOrAuthority
        // is entered only with a base.
        url.scheme = base->scheme;
        if (c == '/' || (is_special_scheme(url.scheme) && c == '\\')) {
          state = State::relativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // At the end of the input the copy stands as it is, query included. When a path follows,
          // the inherited query goes and the last segment is replaced: "c" against "/a/b" gives
          // "/a/c".
          if (!open_query_or_fragment(c) && c != kEnd) {
            url.query.reset();
            shorten(url);
            state = State::path;
            --p;
          }
        }
        break;
      case State::relativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::specialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // "/x" keeps the credentials, host and port of the base but not its path or query,
          // whereas "//h" keeps only the scheme.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;
      case State::specialAuthoritySlashes:
        if (c == '/' && remaining_starts(p, '/')) {
          ++p;
        } else {
          --p;
        }
        state = State::specialAuthorityIgnoreSlashes;
        break;
      case State::specialAuthorityIgnoreSlashes:
        // Extra slashes of either kind are skipped without limit before the authority begins.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials: "a@b@h" gives the username
          // "a%40b" and the host "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates: "a:b:c@" gives the username "a" and the password
            // "b%3Ac".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username,
                        static_cast<unsigned char>(b), Set::userinfo);
          }
          buffer.clear();
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          // A port needs a host before it, whatever the scheme.
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::pathStart;
        } else {
          // Colons between brackets belong to an IPv6 address and must not start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps the value at 655359 or less, so a long run of
              // digits cannot overflow it.
              if (port > 65535) return std::nullopt;
            }
            if (special_default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::pathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::fileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!open_query_or_fragment(c) && c != kEnd) {
            url.query.reset();
            // An input with its own drive letter takes nothing from the path of the base; any
            // other replaces the last segment.
            if (!starts_with_drive_letter(rest(p))) {
              shorten(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::fileSlash:
        if (c == '/' || c == '\\') {
          state = State::fileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(rest(p)) && !base->path.empty() &&
                is_drive_letter(base->path[0], true)) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;
      case State::fileHost:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer, false)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::pathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::pathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::pathStart:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!open_query_or_fragment(c) && c != kEnd) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == kEnd || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            shorten(url);
            // Dots at the very end leave a trailing slash: "/a/b/.." loses "b", then gains an
            // empty segment and reads "/a/".
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer, false)) {
              // "C|" as the first segment of a file URL is stored as "C:", the form shorten and
              // fileSlash look for.
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          // After a slash this does nothing and the path state goes on with the next segment.
          open_query_or_fragment(c);
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), Set::path);
        }
        break;
      case State::opaquePath:
        if (!open_query_or_fragment(c) && c != kEnd) {
          encode_into(*url.opaque_path, static_cast<unsigned char>(c), Set::c0);
        }
        break;
      case State::query:
        if (c == '#' || c == kEnd) {
          *url.query += encode_all(buffer, special ? Set::specialQuery : Set::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::fragment:
        if (c != kEnd) encode_into(*url.fragment, static_cast<unsigned char>(c), Set::fragment);
        break;
    }
    if (c == kEnd && p >= size) break;
  }
  return url;
}

}  // namespace

std::optional<std::uint16_t> special_default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string origin_of(std::string_view scheme, std::string_view host, std::uint16_t port) {
  std::string text(scheme);
  text += "://";
  text += host;
  // A scheme without a default port has its port written out whatever it is; "http" with 80 leaves
  // it off.
  if (special_default_port(scheme) != port) {
    text += ':';
    text += std::to_string(port);
  }
  return text;
}

bool Url::special() const noexcept {
  return is_special_scheme(scheme);
}

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  // Each segment brings its own slash, so one empty segment gives "/" and no segments give an
  // empty text.
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // The credentials are stored encoded, so they are written as they are. A password without a
    // username gives ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_text();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps "//" at the path's start from reading as an authority
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    // Default ports were dropped in parsing, so two spellings of one origin give the same text.
    return scheme + "://" + host_text();
  }
  return "null";
}

std::string Url::host_text() const {
  if (!host) return "";
  if (!port) return *host;
  // An IPv6 host is stored with its brackets, which keeps its colons apart from this one.
  return *host + ":" + std::to_string(*port);
}

std::string Url::port_text() const {
  return port ? std::to_string(*port) : "";
}
std::string Url::search() const {
  // A bare "?" answers an empty text here, although href() keeps it; hash() treats a bare "#" the
  // same way.
  return query && !query->empty() ? "?" + *query : "";
}
std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : "";
}

// Wraps basic_parse for callers: its single "nothing" becomes an error text naming the input and,
// when there is one, the base.
Result<Url> parse_url(std::string_view input, const Url* base) {
  if (auto url = basic_parse(input, base)) return std::move(*url);
  std::string text = std::string(input) + " is not a URL";
  if (base) text += " against " + base->href();
  return Error{text};
}

}  // namespace tg
