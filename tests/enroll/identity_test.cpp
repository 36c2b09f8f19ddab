#include "enroll/identity.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wardend::enroll {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

DaemonIdentity identity_from_hex(std::string_view seed_hex) {
  Seed seed;
  auto bytes = from_hex(seed_hex);
  std::copy(bytes.begin(), bytes.end(), seed.bytes.begin());
  return DaemonIdentity::from_seed(seed.bytes);
}

struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
     "e24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
     "eb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

class Rfc8032 : public ::testing::TestWithParam<Rfc8032Vector> {};

TEST_P(Rfc8032, DerivesThePublicKeyAndSignsByteExact) {
  const auto& v = GetParam();
  auto identity = identity_from_hex(v.seed);
  EXPECT_EQ(to_hex(identity.public_key()), v.public_key);
  EXPECT_EQ(to_hex(identity.sign(from_hex(v.message))), v.signature);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonIdentity, SurvivesAMove) {
  auto first = identity_from_hex(kVectors[1].seed);
  DaemonIdentity moved(std::move(first));
  auto assigned = identity_from_hex(kVectors[0].seed);
  assigned = std::move(moved);
  EXPECT_EQ(to_hex(assigned.sign(from_hex(kVectors[1].message))), kVectors[1].signature);
}

TEST(KeyFingerprint, IsTheSha256OfThePublicKeyInLowerCaseHex) {
  auto identity = identity_from_hex(kVectors[0].seed);
  // sha256sum of the 32 raw public-key bytes of RFC 8032 test 1.
  EXPECT_EQ(key_fingerprint(identity.public_key()),
            "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  PublicKey zeros{};
  auto fingerprint = key_fingerprint(zeros);
  EXPECT_THAT(fingerprint, ::testing::MatchesRegex("[0-9a-f]{64}"));
}

TEST(KeyError, Messages) {
  struct Case {
    KeyError error;
    const char* message;
  };
  const Case cases[] = {
      {KeyError::io(EACCES), "io error: Permission denied (os error 13)"},
      {KeyError::codec("expected 32-byte seed, got 31"), "key encode/decode error: expected 32-byte seed, got 31"},
      {KeyError::permissions(0644), "key file permissions too open (want 0600): 644"},
      {KeyError::permissions(0604), "key file permissions too open (want 0600): 604"},
      {KeyError::bad_signature(), "signature verification failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(KeyError, IoCarriesTheOsErrorAsItsCause) {
  auto error = KeyError::io(ENOENT);
  EXPECT_EQ(error.kind(), KeyError::Kind::io);
  EXPECT_EQ(error.errnum(), ENOENT);
  EXPECT_THAT(error_chain(error), ::testing::ElementsAre("io error: No such file or directory (os error 2)",
                                                         "No such file or directory (os error 2)"));
  EXPECT_THAT(error_chain(KeyError::permissions(0644)), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace wardend::enroll
