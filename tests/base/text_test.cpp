/*
 * Checks the text helpers on UTF-8 validity, lossy repair, character-safe truncation and Unicode
 * trimming.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace wardend::text {
namespace {

TEST(Text, Utf8ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("em — dash"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));        // overlong NUL
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));        // cut short
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, TakeCharsNeverSplitsACharacter) {
  // Counts are in characters, not bytes: "hé" is two characters but three bytes.
  EXPECT_EQ(take_chars("héllo", 2), "hé");
  EXPECT_EQ(take_chars("—x", 1), "—");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  // Only the ends are trimmed, so the inner space stays; all-space input leaves an empty string.
  EXPECT_EQ(trim_unicode_space("\u3000 x y\u00a0\t"), "x y");
  EXPECT_EQ(trim_unicode_space("\u2003"), "");
  EXPECT_EQ(trim_unicode_space("x"), "x");
}

}  // namespace
}  // namespace wardend::text
