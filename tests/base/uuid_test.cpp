/*
 * Checks how Uuid reads text and why it refuses it, the version and variant bits of random_v4,
 * formatting through fmt, hashing and the nil default. Each accepted spelling must print back as
 * one lowercase hyphenated form, and each refusal must give the same message through try_parse and
 * through the UuidError thrown by parse.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace wardend {
namespace {

// The form to_string gives, so each accepted spelling in ReadsEveryAcceptedForm must come back as
// this exact text.
constexpr std::string_view canonical = "0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d";

TEST(Uuid, ReadsEveryAcceptedForm) {
  for (std::string_view text : {
           "0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d",
           "0F8C2A4E-9B1D-4E6F-8A3C-5D7E9F1B2C4D",
           "0f8c2a4e9b1d4e6f8a3c5d7e9f1b2c4d",
           "0F8C2A4E9b1d4e6f8a3c5d7e9f1b2c4d",
           "{0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d}",
           "urn:uuid:0f8c2a4e-9b1d-4e6f-8a3c-5D7E9F1B2C4D",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Uuid::parse(text).to_string(), canonical);
  }
}

TEST(Uuid, RefusesOtherTextsWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions are counted from 1 in characters: `z` is the last of 36 characters, and `é` comes
  // after 34 characters, at 35. The `urn:uuid:` prefix is matched case-sensitively, so an
  // uppercase prefix fails at its first letter.
  const Case cases[] = {
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"0f8c2a4e", "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
      {"0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4z",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `z` at 36"},
      {"0f8c2a4e-9b1d-4e6f-8a3c5d7e9f1b2c4d1", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"0f8c2a4-e9b1d-4e6f-8a3c-5d7e9f1b2c4d",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d0",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 13"},
      {"{0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d", 
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `{` at 1"},
      {"URN:UUID:0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `U` at 1"},
      {"0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2cé",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `é` at 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    EXPECT_FALSE(Uuid::try_parse(c.text, &reason));
    EXPECT_EQ(reason, c.message);
    // The throwing path must carry the same reason as try_parse; reaching ADD_FAILURE means the
    // text was wrongly accepted.
    try {
      Uuid::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const UuidError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Uuid, RandomV4HasVersionAndVariantBitsAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid id = Uuid::random_v4();
    // The high nibble of byte 6 must be 4 and the top two bits of byte 8 must be binary 10; the
    // version digit also shows at text position 14.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(id.to_string()[14], '4');
    seen.insert(id);
  }
  // Ids that repeat collapse in the set, so 64 entries means all 64 draws differed.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, FormatsThroughFmtAndHashes) {
  Uuid id = Uuid::parse(canonical);
  EXPECT_EQ(fmt::format("[{}]", id), fmt::format("[{}]", canonical));
  EXPECT_EQ(std::hash<Uuid>{}(id), std::hash<Uuid>{}(Uuid::parse(canonical)));
  // A default-constructed Uuid is all zeros and reports itself as nil.
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace wardend
