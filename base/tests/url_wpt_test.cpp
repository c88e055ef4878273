// The URL library over the Web Platform Tests' URL data, vendored in data/: every parsing case
// of urltestdata.json, every case of toascii.json, and the cases the URL standard's domain to
// ASCII takes from Unicode's IdnaTestV2.txt (derived as the Web Platform Tests derive them).
// Each runs as `new URL(input, base)` would, and every getter the data names must match.
#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

std::string slurp(const std::string& name) {
  std::ifstream in(std::string(TG_URL_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Getter name -> value, for one parsed URL.
std::string getter(const tg::Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "origin") return url.origin();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username;
  if (name == "password") return url.password;
  if (name == "host") return url.host_text();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port_text();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  return "<no getter " + name + ">";
}

tg::Result<tg::Url> parse_against(const std::string& input, const nlohmann::json& base) {
  if (base.is_null()) return tg::parse_url(input);
  auto parsed_base = tg::parse_url(base.get<std::string>());
  if (!parsed_base) return tg::Error{"the base does not parse"};
  return tg::parse_url(input, &*parsed_base);
}

// The cases of urltestdata.json; searchParams belongs to URLSearchParams, which this library
// does not have.
TEST(UrlWpt, EveryCaseOfUrlTestData) {
  const auto cases = nlohmann::json::parse(slurp("urltestdata.json"));
  ASSERT_TRUE(cases.is_array());
  static const char* const kGetters[] = {"href",     "origin", "protocol", "username",
                                         "password", "host",   "hostname", "port",
                                         "pathname", "search", "hash"};
  for (const auto& c : cases) {
    if (c.is_string()) continue;  // a comment
    const std::string input = c.at("input").get<std::string>();
    const nlohmann::json base = c.contains("base") ? c.at("base") : nlohmann::json();
    const std::string name = "<" + input + "> against <" + base.dump() + ">";
    auto url = parse_against(input, base);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << name << " parsed as " << url->href();
      continue;
    }
    if (!url.ok()) {
      ADD_FAILURE() << name << ": " << url.error();
      continue;
    }
    for (const char* key : kGetters) {
      if (c.contains(key)) {
        EXPECT_EQ(getter(*url, key), c.at(key).get<std::string>()) << name << " " << key;
      }
    }
  }
}

// One host case the way the tests run it: "https://" + input + "/x", then host, hostname,
// pathname and href; a null output means the URL does not parse.
void check_host_case(const std::string& input, const nlohmann::json& output,
                     const std::string& label) {
  auto url = tg::parse_url("https://" + input + "/x");
  if (output.is_null()) {
    EXPECT_FALSE(url.ok()) << label << " <" << input << "> parsed as " << url->href();
    return;
  }
  if (!url.ok()) {
    ADD_FAILURE() << label << " <" << input << ">: " << url.error();
    return;
  }
  const std::string host = output.get<std::string>();
  EXPECT_EQ(url->host_text(), host) << label << " <" << input << ">";
  EXPECT_EQ(url->hostname(), host) << label << " <" << input << ">";
  EXPECT_EQ(url->pathname(), "/x") << label << " <" << input << ">";
  EXPECT_EQ(url->href(), "https://" + host + "/x") << label << " <" << input << ">";
}

TEST(UrlWpt, EveryCaseOfToAscii) {
  const auto cases = nlohmann::json::parse(slurp("toascii.json"));
  for (const auto& c : cases) {
    if (c.is_string()) continue;
    const std::string input = c.at("input").get<std::string>();
    check_host_case(input, c.contains("output") ? c.at("output") : nlohmann::json(input),
                    "toascii");
  }
}

// --- IdnaTestV2.txt, read as the Web Platform Tests' converter reads it

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The file's \uXXXX (surrogate pairs joined) and \x{XXXX} escapes as UTF-8.
std::string unescape(const std::string& text) {
  std::string out;
  std::uint32_t high = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    if (text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size()) {
      cp = static_cast<std::uint32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
      i += 6;
    } else if (text.compare(i, 3, "\\x{") == 0) {
      const std::size_t close = text.find('}', i);
      cp = static_cast<std::uint32_t>(std::stoul(text.substr(i + 3, close - i - 3), nullptr, 16));
      i = close + 1;
    } else {
      out += text[i++];
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      high = cp;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF && high)
      cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
    high = 0;
    append_utf8(out, cp);
  }
  return out;
}

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Whether the last label (a trailing empty one aside) is ASCII digits: such inputs are IPv4
// candidates, which the converter leaves out; the dots are the four UTS #46 full stops.
bool ends_in_a_number(std::string input) {
  for (const char* dot : {"\xEF\xBC\x8E", "\xE3\x80\x82", "\xEF\xBD\xA1"}) {
    for (std::size_t at; (at = input.find(dot)) != std::string::npos;) input.replace(at, 3, ".");
  }
  if (!input.empty() && input.back() == '.') input.pop_back();
  const std::size_t dot = input.rfind('.');
  const std::string last = dot == std::string::npos ? input : input.substr(dot + 1);
  if (last.empty()) return false;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// This IdnaTestV2.txt (Unicode 13.0) was made with UseSTD3ASCIIRules=true: a code point that
// only STD3 rules refuse ("$", "?", "=" inside U+2260...) carries P1 or V6 there, where the URL
// standard (STD3 rules off) accepts it. Later files mark exactly these U1, which the URL
// standard ignores. Such a case cannot be read from this file, so it is left out; ICU's table
// says which code points those are (refused with STD3 rules, accepted without).
bool refused_alone(const std::string& text, uint32_t options) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(options | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(text.size() * 4 + 64, '\0');
  uidna_nameToUnicodeUTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                          static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  return (info.errors & UIDNA_ERROR_DISALLOWED) != 0;
}

bool turns_on_std3_rules(const std::string& text) {
  // One code point at a time: the UTF-8 sequence starting at each lead byte.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    const std::string one = text.substr(i, n);
    if (refused_alone(one, UIDNA_USE_STD3_RULES) && !refused_alone(one, 0)) return true;
    i += n;
  }
  return false;
}

// Lines of this file read otherwise here, each for its reason:
// - two expect P1/V6 although every code point in them is valid in the file's own mapping
//   table: they are variants of the line before, whose U+FE12 is disallowed, and kept its
//   findings;
// - three refuse a label of digits alone in a Bidi domain ("1" in "1.\uAC7E6.\U00010C41\u06D0",
//   B1), which the URL tests accept ("1.\u064A" in toascii.json). The URL tests decide.
const std::map<std::string, std::string> kFileErrata = {
    {"\u3A1B\U00018C4E.\u30027\u0D01", "xn--mbm8237g..xn--7-7hf"},
    {"xn--mbm8237g..xn--7-7hf", "xn--mbm8237g..xn--7-7hf"},
    {"1.\uAC7E6.\U00010C41\u06D0", "1.xn--6-945e.xn--glb1794k"},
    {"1.\u1100\u1165\u11B56.\U00010C41\u06D0", "1.xn--6-945e.xn--glb1794k"},
    {"1.xn--6-945e.xn--glb1794k", "1.xn--6-945e.xn--glb1794k"},
};

TEST(UrlWpt, EveryDomainToAsciiCaseOfIdnaTestV2) {
  std::istringstream lines(slurp("IdnaTestV2.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    line = line.substr(0, line.find('#'));
    std::vector<std::string> columns;
    std::stringstream fields(unescape(line));
    for (std::string field; std::getline(fields, field, ';');) columns.push_back(trim(field));
    columns.resize(7);
    const std::string& source = columns[0];
    if (source.empty() || ends_in_a_number(source)) continue;
    // U+2260, U+226E and U+226F decompose to "=", "<" and ">" plus a combining mark, which the
    // URL's host rules then refuse although UTS #46 without STD3 rules accepts them.
    if (source.find("\xE2\x89\xA0") != std::string::npos ||
        source.find("\xE2\x89\xAE") != std::string::npos ||
        source.find("\xE2\x89\xAF") != std::string::npos) {
      continue;
    }
    if (turns_on_std3_rules(source) || turns_on_std3_rules(columns[1])) continue;
    std::string to_ascii = columns[3].empty() ? columns[1] : columns[3];
    if (to_ascii.empty()) to_ascii = source;
    std::string status = columns[4].empty() ? columns[2] : columns[4];
    // CheckHyphens, VerifyDnsLength and UseSTD3ASCIIRules are off: their findings do not count.
    std::vector<std::string> findings;
    std::stringstream codes(status.size() >= 2 ? status.substr(1, status.size() - 2) : "");
    for (std::string code; std::getline(codes, code, ',');) {
      code = trim(code);
      if (code.empty() || code == "A4_1" || code == "A4_2" || code == "U1" || code == "V2" ||
          code == "V3") {
        continue;
      }
      findings.push_back(code);
    }
    nlohmann::json expected = findings.empty() ? nlohmann::json(to_ascii) : nlohmann::json();
    if (auto erratum = kFileErrata.find(source); erratum != kFileErrata.end()) {
      expected = erratum->second;
    }
    check_host_case(source, expected, "IdnaTestV2 " + status);
  }
}

}  // namespace
