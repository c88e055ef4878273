/*
 * Turns JSON text into one DiskOp, or into an error giving the fault with its line and column.
 * parse_disk_op makes a Reader, whose read walks the outermost object or array itself so that the
 * kind is checked as soon as it is met; the other values are held as Json. The kind's row in
 * kinds() then tells struct_members or struct_items which fields to take, and build moves them
 * into the operation. The steps share the position at_, the nesting budget depth_left_ and fault_,
 * and a step that returns false ends the parse.
 */
#include "mirror_shell/disk_op_reader.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tg::mirror_shell {
namespace {

using mirror::staging::DiskOp;
using mirror::staging::Place;

// Json holds a vector of members and each member holds a Json, so one of the two has to be
// declared ahead; a vector accepts the incomplete type.
struct JsonMember;

// A JSON value held until the operation's kind is known.
struct Json {
  // No field accepts a number. The three number types exist so that a fault can say whether an
  // integer or a floating point value was found.
  enum class Type {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    array,
    object
  };
  Type type = Type::null;
  bool boolean = false;
  std::string text;  // a string's value or a number's digits
  std::vector<Json> items;
  std::vector<JsonMember> members;
};

// An object's member. A struct of its own rather than a pair: a pair of a type still being
// defined is refused by clang with libstdc++.
struct JsonMember {
  JsonMember(std::string name, Json value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  Json second;
};

// What a fault says was found instead.
std::string describe(const Json& value) {
  switch (value.type) {
    case Json::Type::null:
      return "null";
    case Json::Type::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Json::Type::unsigned_integer:
    case Json::Type::signed_integer:
      return "integer `" + value.text + "`";
    case Json::Type::floating:
      return "floating point `" + value.text + "`";
    case Json::Type::string: {
      std::string out = "string \"";
      for (const char c : value.text) {
        // The value a"b is shown as string "a\"b". Other characters, line breaks included, go in
        // unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Json::Type::array:
      // Containers are named without their contents, which lets tag describe one it has not read.
      return "sequence";
    case Json::Type::object:
      return "map";
  }
  return "value";
}

enum class FieldType { text, flag, place };
struct Field {
  const char* name;
  FieldType type;
};
// One operation as the JSON spells it. name is matched against the input and again in build, while
// variant appears only in a fault's text. The order of fields is part of the format: the array
// form and build both go by position.
struct Kind {
  const char* name;
  const char* variant;
  std::vector<Field> fields;
};

// build takes values by index, so adding, removing or reordering a field here needs the same
// change there. It also changes what the array form accepts.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {"mkdir", "Mkdir", {{"folder", FieldType::text}, {"at", FieldType::place}}},
      {"movedir",
       "Movedir",
       {{"folder", FieldType::text},
        {"dir", FieldType::text},
        {"from", FieldType::place},
        {"to", FieldType::place}}},
      {"rmdir",
       "Rmdir",
       {{"folder", FieldType::text},
        {"dir", FieldType::text},
        {"at", FieldType::place},
        {"forget", FieldType::flag}}},
      {"create",
       "Create",
       {{"note", FieldType::text}, {"at", FieldType::place}, {"text", FieldType::text}}},
      {"write",
       "Write",
       {{"note", FieldType::text},
        {"file", FieldType::text},
        {"at", FieldType::place},
        {"expect", FieldType::text},
        {"text", FieldType::text}}},
      {"move",
       "Move",
       {{"note", FieldType::text},
        {"file", FieldType::text},
        {"from", FieldType::place},
        {"to", FieldType::place},
        {"expect", FieldType::text}}},
      {"remove",
       "Remove",
       {{"note", FieldType::text},
        {"file", FieldType::text},
        {"at", FieldType::place},
        {"expect", FieldType::text},
        {"forget", FieldType::flag}}},
  };
  return table;
}

// A field's value once read.
struct Value {
  // Only the member that fits the field's type is filled; the others keep their defaults.
  std::string text;
  bool flag = false;
  Place place;
};

class Reader {
 public:
  // Only a view is kept, so the bytes have to outlive the Reader.
  explicit Reader(std::string_view in) : in_(in) {}

  Result<DiskOp> read();

 private:
  // --- positions and faults
  std::string at_index(std::size_t index) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  }
  bool fail_at(std::string message, std::size_t index) {
    // The first fault is kept and later ones are dropped. The result is false in either case, so a
    // caller can return it directly.
    if (!fault_) fault_ = std::move(message) + at_index(index);
    return false;
  }
  // At the byte read so far.
  bool fail(std::string message) { return fail_at(std::move(message), at_); }
  // At the byte looked at next, counted as read.
  bool fail_peeked(std::string message) {
    // At the end of the input there is no next byte to count, so the position stays at the input's
    // size.
    return fail_at(std::move(message), std::min(in_.size(), at_ + 1));
  }
  // A fault of meaning rather than syntax: given where the reader stands once it has closed the
  // container it was in.
  bool fail_closing(std::string message, char close) {
    // In {"kind":"mkdir","kind":"move"} a colon follows the second key, not the closing brace, so
    // the fault stays at column 22, right after that key.
    skip_blanks();
    if (at_ < in_.size() && in_[at_] == close) ++at_;
    return fail(std::move(message));
  }

  void skip_blanks() {
    while (at_ < in_.size() &&
           (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r')) {
      ++at_;
    }
  }
  bool at_end() const { return at_ >= in_.size(); }

  // --- syntax
  bool value(Json& out);
  bool word(std::string_view rest);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool number(Json& out);
  bool array(Json& out);
  bool object(Json& out);
  bool enter() {
    // The budget is lowered before the test, so from 128 there may be 127 open containers and the
    // next one is refused. That bounds the recursion through value, array and object. Code that
    // closes a container has to give its level back, or siblings would use up the budget as if
    // nested.
    if (--depth_left_ == 0) return fail_peeked("recursion limit exceeded");
    return true;
  }

  // --- the operation
  bool tag(const Kind** kind);
  bool field(const Field& field, const Json& json, Value& out);
  bool place(const Json& json, Place& out);
  bool struct_members(const std::vector<JsonMember>& members, const std::vector<Field>& fields,
                      std::vector<Value>& values);
  bool struct_items(const std::vector<Json>& items, const std::vector<Field>& fields,
                    const std::string& expecting, std::vector<Value>& values);
  static DiskOp build(const Kind& kind, std::vector<Value>& values);

  std::string_view in_;
  std::size_t at_ = 0;
  int depth_left_ = 128;
  std::optional<std::string> fault_;
};

// Chooses by the first byte and leaves it unread, so each method called from here starts on that
// byte. out has to be a fresh Json, since the string and container readers append to it.
bool Reader::value(Json& out) {
  skip_blanks();
  if (at_end()) return fail_peeked("EOF while parsing a value");
  switch (in_[at_]) {
    case 'n':
      out.type = Json::Type::null;
      return word("null");
    case 't':
      out.type = Json::Type::boolean;
      out.boolean = true;
      return word("true");
    case 'f':
      // boolean is not set here: it is still false in a fresh Json.
      out.type = Json::Type::boolean;
      return word("false");
    case '"':
      out.type = Json::Type::string;
      return string(out.text);
    case '[':
      return array(out);
    case '{':
      return object(out);
    default:
      if (in_[at_] == '-' || (in_[at_] >= '0' && in_[at_] <= '9')) return number(out);
      return fail_peeked("expected value");
  }
}

// The caller has already matched the first byte, so it is stepped over and the rest compared.
// "nul" at the end of the input is an EOF fault and "nulx" an ident fault; in "nullx" the word is
// accepted and the x is left to whoever reads next.
bool Reader::word(std::string_view whole) {
  ++at_;
  for (const char expected : whole.substr(1)) {
    if (at_end()) return fail("EOF while parsing a value");
    if (in_[at_++] != expected) return fail("expected ident");
  }
  return true;
}

// Starts after the backslash and appends the decoded character to out as UTF-8.
bool Reader::escape(std::string& out) {
  if (at_end()) return fail("EOF while parsing a string");
  const char c = in_[at_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  // Reads exactly four hex digits of either case, the highest first: 00e9 ends as 14 * 16 + 9 =
  // 233.
  const auto hex4 = [&](std::uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char h = in_[at_++];
      std::uint32_t digit;
      if (h >= '0' && h <= '9') {
        digit = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      unit = unit * 16 + digit;
    }
    return true;
  };
  std::uint32_t code;
  if (!hex4(code)) return false;
  // Codes DC00 to DFFF are only valid as the second half of a pair, which is read further down.
  if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (code >= 0xD800 && code <= 0xDBFF) {
    // The length is tested before the two bytes are looked at. With fewer than two bytes left the
    // fault is an unfinished string, placed at the end of the input.
    if (at_ + 1 >= in_.size() || in_[at_] != '\\' || in_[at_ + 1] != 'u') {
      if (at_ + 1 >= in_.size()) return fail_at("EOF while parsing a string", in_.size());
      return fail("unexpected end of hex escape");
    }
    at_ += 2;
    std::uint32_t low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  // UTF-8 takes one to four bytes depending on the size of the code. 0xE9 falls in the second case
  // and becomes C3 A9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return true;
}

// Starts on the opening quote and ends after the closing one. The text is appended to out, so
// callers pass an empty string.
bool Reader::string(std::string& out) {
  ++at_;  // the opening quote
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c == '\\') {
      ++at_;
      if (!escape(out)) return false;
      continue;
    }
    // A raw line break or tab inside a string is refused; JSON wants it written as an escape.
    if (c < 0x20) {
      ++at_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++at_;
      continue;
    }
    // One whole UTF-8 character, well formed.
    std::size_t length = 0;
    // The range allowed for the second byte. It is narrowed after four lead bytes: E0 and F0 to
    // refuse forms longer than needed, ED to refuse surrogates, and F4 to refuse codes above
    // 10FFFF. Later bytes may be anything from 80 to BF.
    std::uint32_t low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // No length was set, so the byte cannot start a character: it is a stray continuation byte, C0
    // or C1, or above F4.
    if (length == 0) {
      ++at_;
      return fail("invalid unicode code point");
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (at_ + k >= in_.size()) {
        // The character is cut off by the end of the input, so the fault counts all bytes as read.
        at_ = in_.size();
        return fail("EOF while parsing a string");
      }
      const auto next = static_cast<unsigned char>(in_[at_ + k]);
      const std::uint32_t lo = k == 1 ? low : 0x80;
      const std::uint32_t hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) {
        // Places the fault right after the offending byte: k good bytes and the bad one.
        at_ += k + 1;
        return fail("invalid unicode code point");
      }
    }
    out.append(in_.substr(at_, length));
    at_ += length;
  }
}

// Walks the JSON number grammar first and picks the type afterwards, so the conversion only sees
// well-formed digits. Starts on the minus sign or the first digit.
bool Reader::number(Json& out) {
  const std::size_t start = at_;
  const auto digit = [&] { return !at_end() && in_[at_] >= '0' && in_[at_] <= '9'; };
  const bool negative = in_[at_] == '-';
  if (negative) ++at_;
  if (at_end()) return fail_peeked("EOF while parsing a value");
  if (!digit()) return fail_peeked("invalid number");
  // A zero may stand alone or before a fraction or exponent, so 0.5 passes and 01 is refused.
  if (in_[at_] == '0') {
    ++at_;
    if (digit()) return fail_peeked("invalid number");
  } else {
    while (digit()) ++at_;
  }
  // A fraction or an exponent makes the number floating even when its value is whole, as in 1e2.
  bool integer = true;
  if (!at_end() && in_[at_] == '.') {
    integer = false;
    ++at_;
    if (at_end()) return fail_peeked("EOF while parsing a value");
    if (!digit()) return fail_peeked("invalid number");
    while (digit()) ++at_;
  }
  if (!at_end() && (in_[at_] == 'e' || in_[at_] == 'E')) {
    integer = false;
    ++at_;
    if (!at_end() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
    if (at_end()) return fail_peeked("EOF while parsing a value");
    if (!digit()) return fail_peeked("invalid number");
    while (digit()) ++at_;
  }
  out.text = std::string(in_.substr(start, at_ - start));
  // Floating is also the fallback for integers that do not fit: 18446744073709551615 is still
  // unsigned, and one more is described as floating point. The digits stay as written either way.
  out.type = Json::Type::floating;
  if (integer) {
    const char* first = out.text.data();
    const char* last = first + out.text.size();
    if (negative) {
      std::int64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) out.type = Json::Type::signed_integer;
    } else {
      std::uint64_t v;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out.type = Json::Type::unsigned_integer;
      }
    }
  }
  return true;
}

bool Reader::array(Json& out) {
  if (!enter()) return false;
  ++at_;
  out.type = Json::Type::array;
  skip_blanks();
  // An empty list is settled here, because the loop below expects a value first.
  if (!at_end() && in_[at_] == ']') {
    ++at_;
    ++depth_left_;
    return true;
  }
  for (;;) {
    Json item;
    if (!value(item)) return false;
    out.items.push_back(std::move(item));
    skip_blanks();
    if (at_end()) return fail("EOF while parsing a list");
    if (in_[at_] == ']') {
      ++at_;
      ++depth_left_;
      return true;
    }
    if (in_[at_] != ',') return fail_peeked("expected `,` or `]`");
    ++at_;
    skip_blanks();
    // Without this test the next round would call value on the bracket and report a missing value
    // instead of the comma.
    if (!at_end() && in_[at_] == ']') return fail_peeked("trailing comma");
  }
}

// Keeps the members in input order, repeated names included. Whether a name is known or repeated
// is judged later in struct_members, and only for objects that are read as a field or as the
// operation.
bool Reader::object(Json& out) {
  if (!enter()) return false;
  ++at_;
  out.type = Json::Type::object;
  skip_blanks();
  if (!at_end() && in_[at_] == '}') {
    ++at_;
    ++depth_left_;
    return true;
  }
  for (;;) {
    skip_blanks();
    if (at_end()) return fail("EOF while parsing an object");
    if (in_[at_] != '"') return fail_peeked("key must be a string");
    std::string key;
    if (!string(key)) return false;
    skip_blanks();
    if (at_end()) return fail("EOF while parsing an object");
    if (in_[at_] != ':') return fail_peeked("expected `:`");
    ++at_;
    Json member;
    if (!value(member)) return false;
    out.members.emplace_back(std::move(key), std::move(member));
    skip_blanks();
    if (at_end()) return fail("EOF while parsing an object");
    if (in_[at_] == '}') {
      ++at_;
      ++depth_left_;
      return true;
    }
    if (in_[at_] != ',') return fail_peeked("expected `,` or `}`");
    ++at_;
    skip_blanks();
    if (!at_end() && in_[at_] == '}') return fail_peeked("trailing comma");
  }
}

// Reads the kind's name where the reader stands; checked at once, so a fault stands right after
// the value, before anything that follows it is read.
bool Reader::tag(const Kind** kind) {
  skip_blanks();
  if (at_end()) return fail_peeked("EOF while parsing a value");
  if (in_[at_] != '"') {
    Json found;
    const char c = in_[at_];
    // A container is named but not read, so the fault stands just before its bracket. Other values
    // are read whole first, so that the fault can quote them, and a syntax fault inside them comes
    // first.
    if (c == '[' || c == '{') {
      found.type = c == '[' ? Json::Type::array : Json::Type::object;
    } else if (!value(found)) {
      return false;
    }
    return fail("invalid type: " + describe(found) + ", expected variant identifier");
  }
  std::string name;
  if (!string(name)) return false;
  // The match is exact, so Mkdir is not mkdir. The pointer handed out leads into the static table
  // and stays valid.
  for (const Kind& candidate : kinds()) {
    if (name == candidate.name) {
      *kind = &candidate;
      return true;
    }
  }
  // This list is written out by hand and has to follow the names in kinds().
  return fail("unknown variant `" + name +
              "`, expected one of `mkdir`, `movedir`, `rmdir`, `create`, `write`, `move`, "
              "`remove`");
}

// Accepts {"parent":"a","name":"b"} and ["a","b"] alike; both end with the parent at index 0 and
// the name at index 1. In the object form the order of the members does not matter.
bool Reader::place(const Json& json, Place& out) {
  static const std::vector<Field> fields = {{"parent", FieldType::text}, {"name", FieldType::text}};
  std::vector<Value> values;
  if (json.type == Json::Type::object) {
    if (!struct_members(json.members, fields, values)) return false;
  } else if (json.type == Json::Type::array) {
    if (!struct_items(json.items, fields, "struct Place with 2 elements", values)) return false;
  } else {
    return fail("invalid type: " + describe(json) + ", expected struct Place");
  }
  out.parent = std::move(values[0].text);
  out.name = std::move(values[1].text);
  return true;
}

// Checks a held value against the field's type, without converting: the string "true" is no flag.
// Json keeps no positions, so a fault here is placed where the reader stands by then, after the
// operation's closing bracket.
bool Reader::field(const Field& field, const Json& json, Value& out) {
  switch (field.type) {
    case FieldType::text:
      if (json.type != Json::Type::string) {
        return fail("invalid type: " + describe(json) + ", expected a string");
      }
      out.text = json.text;
      return true;
    case FieldType::flag:
      if (json.type != Json::Type::boolean) {
        return fail("invalid type: " + describe(json) + ", expected a boolean");
      }
      out.flag = json.boolean;
      return true;
    case FieldType::place:
      return place(json, out.place);
  }
  return false;
}

// Matches members to fields by name, so values[k] belongs to fields[k] whatever order the input
// used.
bool Reader::struct_members(const std::vector<JsonMember>& members,
                            const std::vector<Field>& fields, std::vector<Value>& values) {
  values.assign(fields.size(), Value{});
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, json] : members) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // A member that matches no field runs through the loop and is ignored, even if its value
      // would fit nowhere.
      if (name != fields[k].name) continue;
      // Tested before the value is looked at, so a repeated field is reported as such even when
      // its second value has the wrong type.
      if (seen[k]) return fail(std::string("duplicate field `") + fields[k].name + "`");
      seen[k] = true;
      if (!field(fields[k], json, values[k])) return false;
      break;
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // The first gap in table order is reported: {"kind":"mkdir"} names folder, not at.
    if (!seen[k]) return fail(std::string("missing field `") + fields[k].name + "`");
  }
  return true;
}

// Matches items to fields by position; the kind's own item is not among them. Items are checked
// from the front, so a wrong type early on is reported before a missing later item.
bool Reader::struct_items(const std::vector<Json>& items, const std::vector<Field>& fields,
                          const std::string& expecting, std::vector<Value>& values) {
  values.assign(fields.size(), Value{});
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k >= items.size()) {
      // For ["mkdir","a"] one item is left after the kind: "invalid length 1, expected struct
      // variant DiskOp::Mkdir with 2 elements".
      return fail("invalid length " + std::to_string(items.size()) + ", expected " + expecting);
    }
    if (!field(fields[k], items[k], values[k])) return false;
  }
  // Extra items are refused, unlike extra members of an object.
  if (items.size() > fields.size()) {
    return fail("invalid length " + std::to_string(items.size()) + ", expected " +
                std::to_string(fields.size()) + " elements in sequence");
  }
  return true;
}

// The indexes are the field positions in kinds(). values has to come from a successful
// struct_members or struct_items for the same kind, which makes it long enough, and its texts are
// moved out, so it serves one call.
DiskOp Reader::build(const Kind& kind, std::vector<Value>& v) {
  using namespace mirror::staging;
  const std::string_view name = kind.name;
  if (name == "mkdir") return Mkdir{std::move(v[0].text), std::move(v[1].place)};
  if (name == "movedir") {
    return Movedir{std::move(v[0].text), std::move(v[1].text), std::move(v[2].place),
                   std::move(v[3].place)};
  }
  if (name == "rmdir") {
    return Rmdir{std::move(v[0].text), std::move(v[1].text), std::move(v[2].place), v[3].flag};
  }
  if (name == "create") {
    return Create{std::move(v[0].text), std::move(v[1].place), std::move(v[2].text)};
  }
  if (name == "write") {
    return Write{std::move(v[0].text), std::move(v[1].text), std::move(v[2].place),
                 std::move(v[3].text), std::move(v[4].text)};
  }
  if (name == "move") {
    return Move{std::move(v[0].text), std::move(v[1].text), std::move(v[2].place),
                std::move(v[3].place), std::move(v[4].text)};
  }
  // Remove is what is left after the tests above. A new kind needs its own branch before this
  // line, or it would be built as a Remove.
  return Remove{std::move(v[0].text), std::move(v[1].text), std::move(v[2].place),
                std::move(v[3].text), v[4].flag};
}

Result<DiskOp> Reader::read() {
  const Kind* kind = nullptr;
  std::vector<Value> values;
  // The lambda lets each step leave with a plain false, and the fault becomes an Error in one
  // place below.
  const auto outcome = [&]() -> bool {
    skip_blanks();
    if (at_end()) return fail_peeked("EOF while parsing a value");
    const char first = in_[at_];
    // The outer object is read here rather than by object(), so that the value of kind can go to
    // tag at once. kind may stand anywhere among the members.
    if (first == '{') {
      if (!enter()) return false;
      ++at_;
      std::vector<JsonMember> members;
      skip_blanks();
      bool closed = !at_end() && in_[at_] == '}';
      if (closed) ++at_;
      while (!closed) {
        skip_blanks();
        if (at_end()) return fail("EOF while parsing an object");
        if (in_[at_] != '"') return fail_peeked("key must be a string");
        std::string key;
        if (!string(key)) return false;
        // Refused on the key alone, before the second value is read.
        if (key == "kind" && kind != nullptr) return fail_closing("duplicate field `kind`", '}');
        skip_blanks();
        if (at_end()) return fail("EOF while parsing an object");
        if (in_[at_] != ':') return fail_peeked("expected `:`");
        ++at_;
        if (key == "kind") {
          if (!tag(&kind)) return false;
        } else {
          Json member;
          if (!value(member)) return false;
          // The fields are not known until kind has been met, so the other members wait here
          // unchecked.
          members.emplace_back(std::move(key), std::move(member));
        }
        skip_blanks();
        if (at_end()) return fail("EOF while parsing an object");
        if (in_[at_] == '}') {
          ++at_;
          closed = true;
        } else if (in_[at_] != ',') {
          return fail_peeked("expected `,` or `}`");
        } else {
          ++at_;
          skip_blanks();
          if (!at_end() && in_[at_] == '}') return fail_peeked("trailing comma");
        }
      }
      ++depth_left_;
      // Known only once the object is closed, so syntax faults in the members come first.
      if (kind == nullptr) return fail("missing field `kind`");
      return struct_members(members, kind->fields, values);
    }
    // The array form has the kind first and then the fields in table order, as in
    // ["mkdir","a",["b","c"]].
    if (first == '[') {
      if (!enter()) return false;
      ++at_;
      skip_blanks();
      if (!at_end() && in_[at_] == ']') {
        ++at_;
        return fail("missing field `kind`");
      }
      if (!tag(&kind)) return false;
      std::vector<Json> items;
      // tag has already read the first element, so each round expects a comma and an item, or the
      // end.
      for (;;) {
        skip_blanks();
        if (at_end()) return fail("EOF while parsing a list");
        if (in_[at_] == ']') {
          ++at_;
          break;
        }
        if (in_[at_] != ',') return fail_peeked("expected `,` or `]`");
        ++at_;
        skip_blanks();
        if (!at_end() && in_[at_] == ']') return fail_peeked("trailing comma");
        Json item;
        if (!value(item)) return false;
        items.push_back(std::move(item));
      }
      ++depth_left_;
      const std::string expecting = std::string("struct variant DiskOp::") + kind->variant +
                                    " with " + std::to_string(kind->fields.size()) + " elements";
      return struct_items(items, kind->fields, expecting, values);
    }
    Json found;
    // The value is read whole before its type is refused, so broken JSON is reported as a syntax
    // fault.
    if (!value(found)) return false;
    return fail("invalid type: " + describe(found) + ", expected internally tagged enum DiskOp");
  }();
  if (!outcome) return Error{*fault_};
  skip_blanks();
  // Only blanks may follow the operation. This comes after the field checks, so a bad field is
  // reported ahead of trailing text.
  if (!at_end()) {
    fail_peeked("trailing characters");
    return Error{*fault_};
  }
  // A true outcome means that tag succeeded, so kind is not null here.
  return build(*kind, values);
}

}  // namespace

// A Reader serves one parse: its position, nesting budget and fault are not reset.
Result<DiskOp> parse_disk_op(std::string_view bytes) {
  return Reader(bytes).read();
}

}  // namespace tg::mirror_shell
