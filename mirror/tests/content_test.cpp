/*
 * Covers the text form that points to stored content, a NUL, "file:", the identity, ":" and the
 * size in decimal, by building it, reading its parts back and checking an identity's shape.
 */
#include "files/content.h"

#include <gtest/gtest.h>

namespace tg::mirror::files {
namespace {

using namespace std::string_literals;

const std::string empty_identity =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Content, ReferenceOfAnIdentityAndSize) {
  // The s suffix is needed: as a plain C string the literal would end at its leading NUL.
  EXPECT_EQ(content_reference(empty_identity, 0), "\0file:"s + empty_identity + ":0");
  EXPECT_EQ(content_reference("ab", 1234567), "\0file:ab:1234567"s);
}

TEST(Content, ReadingReferences) {
  // Identity and size are read separately, so a bad size still leaves the identity readable. A
  // leading "+" is accepted and "-" is not. 18446744073709551615 is the largest 64-bit value; one
  // more gives no size instead of wrapping to 0.
  const struct {
    std::string text;
    std::optional<std::string> identity;
    std::optional<std::uint64_t> size;
  } rows[] = {
      {"\0file:"s + empty_identity + ":0", empty_identity, 0},
      {"\0file:abc:12"s, "abc", 12},
      {"\0file:abc:+12"s, "abc", 12},
      {"\0file:abc:-12"s, "abc", std::nullopt},
      {"\0file:abc:12a"s, "abc", std::nullopt},
      {"\0file:abc:"s, "abc", std::nullopt},
      {"\0file:abc:+"s, "abc", std::nullopt},
      {"\0file:abc"s, "abc", std::nullopt},  // no second ":"
      {"\0file:abc:1:2"s, "abc", std::nullopt},
      {"\0file:abc:18446744073709551615"s, "abc", 18446744073709551615ull},
      {"\0file:abc:18446744073709551616"s, "abc", std::nullopt},
      {"\0file:"s, "", std::nullopt},
      {"file:abc:12", std::nullopt, std::nullopt},  // no leading NUL: an ordinary note text
      {"\0fil"s, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const std::optional<std::string_view> identity = content_identity_of(row.text);
    EXPECT_EQ(identity.has_value(), row.identity.has_value()) << row.text.substr(1);
    if (identity && row.identity) {
      EXPECT_EQ(*identity, *row.identity) << row.text.substr(1);
    }
    EXPECT_EQ(content_size_of(row.text), row.size) << row.text.substr(1);
  }
}

TEST(Content, IdentityShape) {
  EXPECT_TRUE(is_content_identity(empty_identity));
  // Only 64 lowercase hex digits pass. The cases are a capital letter, 63 digits, 65 digits, and
  // 64 letters outside the hex range.
  std::string upper = empty_identity;
  upper[0] = 'E';
  EXPECT_FALSE(is_content_identity(upper));
  EXPECT_FALSE(is_content_identity(empty_identity.substr(1)));
  EXPECT_FALSE(is_content_identity(empty_identity + "0"));
  EXPECT_FALSE(is_content_identity(std::string(64, 'g')));
}

}  // namespace
}  // namespace tg::mirror::files
