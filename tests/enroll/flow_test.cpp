// The pieces of the enrollment that need no control plane: errors, token rules, URL policy, resolver filter,
// request body and token sources.
#include "enroll/flow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace wardend::enroll {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::thrown_chain;

TEST(EnrollError, MessagesAndWhetherTheTokenIsSpent) {
  struct Case {
    EnrollError error;
    std::string message;
    bool spent;
  };
  const Case cases[] = {
      {EnrollError::malformed_token(), "malformed enrollment token (expected an tw_enroll_ prefix)", false},
      {EnrollError::transport("connection refused"), "could not reach the control plane: connection refused", false},
      {EnrollError::unavailable(502), "control plane is unavailable (HTTP 502); the token is unspent, retry", false},
      {EnrollError::rejected("invalid_token", "no such token", 403),
       "enrollment refused (invalid_token): no such token", false},
      {EnrollError::rejected("invalid_proof", "bad key", 403), "enrollment refused (invalid_proof): bad key", false},
      {EnrollError::rejected("unsupported_host", "arm", 422), "enrollment refused (unsupported_host): arm", false},
      {EnrollError::rejected("token_expired", "too old", 403), "enrollment refused (token_expired): too old", true},
      {EnrollError::rejected("", "", 400), "enrollment refused (): ", true},
      {EnrollError::protocol("x"), "control plane returned a malformed response: x", true},
      {EnrollError::terminal("already linked"), "enrollment already finished (already linked)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(token_spent(c.error), c.spent) << c.message;
    EXPECT_FALSE(c.error.cause());
  }
}

TEST(EnrollError, ControlPlaneTextIsPrintedWithControlCharactersEscaped) {
  EnrollError e = EnrollError::rejected("bad\x1b[2Jcode", "line one\nline two\r\x07", 403);
  EXPECT_EQ(e.message(), "enrollment refused (bad\\u{1b}[2Jcode): line one\\nline two\\r\\u{7}");
  EXPECT_EQ(e.code(), "bad\x1b[2Jcode");  // kept as received for the spent test
  EXPECT_TRUE(token_spent(e));
}

TEST(EnrollmentFlow, TokenMustCarryThePrefix) {
  const std::pair<std::string, bool> cases[] = {
      {"tw_enroll_abc123", true}, {"tw_enroll_", true}, {"tw_enroll", false},        {"TW_ENROLL_abc", false},
      {" tw_enroll_abc", false},  {"", false},          {"tw_at_abcdefghij", false},
  };
  for (const auto& [token, ok] : cases) {
    SCOPED_TRACE(token);
    if (ok) {
      EXPECT_EQ(new_enrollment_flow(SecretText::copy_of(token)).state(), EnrollmentFlow::State::fresh);
    } else {
      EXPECT_EQ(thrown_chain([&] { new_enrollment_flow(SecretText::copy_of(token)); }),
                std::vector<std::string>{"malformed enrollment token (expected an tw_enroll_ prefix)"});
    }
  }
}

TEST(EnrollmentFlow, RequestUrlHasOneSlashBeforeTheApiPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://cp.example", "https://cp.example/api/hoxa/enroll/token"},
      {"https://cp.example/", "https://cp.example/api/hoxa/enroll/token"},
      {"https://cp.example//", "https://cp.example/api/hoxa/enroll/token"},
      {"http://127.0.0.1:8080/base///", "http://127.0.0.1:8080/base/api/hoxa/enroll/token"},
  };
  for (const auto& [api, url] : cases) EXPECT_EQ(enrollment_url(api), url);
}

// RFC 8032, test 1: the seed and the public key it expands to.
PublicKey rfc8032_public_key() {
  std::array<std::uint8_t, 32> seed{};
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (std::size_t i = 0; i < 32; ++i)
    seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return DaemonIdentity::from_seed(seed).public_key();
}

TEST(EnrollRequest, BodyIsByteExactAndTheRequestCopyOfTheTokenIsWiped) {
  HostFacts facts{HostArch::X86_64, "6.1.0", false, true, HostMode::userspace, "0.1.7"};
  EnrollRequest request{SecretText::copy_of("tw_enroll_a\"b"), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
                        "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9", facts};
  SecretText body = encode_request(request);
  EXPECT_EQ(body.view(),
            R"({"token":"tw_enroll_a\"b","pubkey_b64":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
            R"("fingerprint":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
            R"("facts":{"arch":"x86_64","kernel":"6.1.0","has_kvm":false,"has_userns":true,"mode":"userspace",)"
            R"("daemon_version":"0.1.7"}})");
  EXPECT_TRUE(request.token.view().empty());

  // The key of the RFC's vector encodes to the values above.
  EXPECT_EQ(key_fingerprint(rfc8032_public_key()), request.fingerprint);
}

TEST(SecretText, MovesOwnershipAndWipes) {
  std::string source = "tw_enroll_moved";
  SecretText a = SecretText::take(source);
  EXPECT_TRUE(source.empty());
  SecretText b = std::move(a);
  EXPECT_EQ(b.view(), "tw_enroll_moved");
  EXPECT_TRUE(a.view().empty());  // NOLINT: moved-from on purpose
  b.wipe();
  EXPECT_TRUE(b.view().empty());
}

TEST(ApiUrlPolicy, HttpsOrPlaintextToLoopbackOnly) {
  struct Case {
    std::string url;
    std::optional<bool> https_required;  // nullopt: refused with `refusal`
    std::string refusal;
  };
  const Case cases[] = {
      {"https://cp.example", true, ""},
      {"https://user:pw@cp.example:8443/x", true, ""},
      {"http://localhost:8080", false, ""},
      {"http://user:pw@[::1]:8080/", false, ""},
      {"http://127.0.0.1", false, ""},
      {"http://127.9.9.9:1/", false, ""},
      {"http://10.0.0.1", std::nullopt,
       "could not reach the control plane: refusing to enroll over plaintext http:// to the non-loopback host "
       "10.0.0.1: the single-use token would be sent in the clear; use https://"},
      {"http://cp.example:80/", std::nullopt,
       "could not reach the control plane: refusing to enroll over plaintext http:// to the non-loopback host "
       "cp.example: the single-use token would be sent in the clear; use https://"},
      {"http://127.1/", std::nullopt,
       "could not reach the control plane: refusing to enroll over plaintext http:// to the non-loopback host "
       "127.1: the single-use token would be sent in the clear; use https://"},
      {"http://127.0.0.1.evil.example/", std::nullopt,
       "could not reach the control plane: refusing to enroll over plaintext http:// to an api_url that does not "
       "parse (invalid URL: malformed host); use https://"},
      {"HTTPS://cp.example", std::nullopt,
       "could not reach the control plane: api_url must be https:// (or http:// to loopback), got HTTPS://cp.example"},
      {"ftp://user:secret@cp.example/", std::nullopt,
       "could not reach the control plane: api_url must be https:// (or http:// to loopback), got ftp://cp.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture logs;
    if (c.https_required) {
      EXPECT_EQ(check_api_url(c.url), *c.https_required);
      auto warnings = logs.matching({"WARN", "daemon_enroll::flow", "enrolling over PLAINTEXT http://"});
      EXPECT_EQ(warnings.size(), *c.https_required ? 0u : 1u);
      for (const auto& line : logs.lines) EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    } else {
      EXPECT_EQ(thrown_chain([&] { build_enrollment_client(c.url); }),
                (std::vector<std::string>{"failed to build the enrollment HTTP client", c.refusal}));
      EXPECT_TRUE(logs.lines.empty());
    }
  }
}

TEST(ApiUrlPolicy, WarningNamesTheUrlWithoutUserinfo) {
  LogCapture logs;
  check_api_url("http://user:pw@[::1]:8080/base");
  auto warnings =
      logs.matching({"enrolling over PLAINTEXT http:// — tolerated for LOOPBACK only; a remote control "
                     "plane MUST be https:// or the single-use token can be read on-path"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("url=\"http://[::1]:8080/base\""), std::string::npos) << warnings[0];
}

TEST(EnrollmentResolver, DropsCloudMetadataEndpoints) {
  const std::pair<std::string, bool> cases[] = {
      {"169.254.169.254", true},
      {"168.63.129.16", true},
      {"100.100.100.200", true},
      {"192.0.0.192", true},
      {"fd00:ec2::254", true},
      {"::169.254.169.254", true},
      {"::ffff:168.63.129.16", true},
      {"64:ff9b::100.100.100.200", true},
      {"64:ff9b::192.0.0.192", true},
      {"169.254.169.253", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"fd00:ec2::253", false},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b:1::169.254.169.254", false},
  };
  for (const auto& [text, metadata] : cases) {
    EXPECT_EQ(is_cloud_metadata(boost::asio::ip::make_address(text)), metadata) << text;
  }

  auto a = [](const char* t) { return boost::asio::ip::make_address(t); };
  EXPECT_EQ(drop_cloud_metadata(
                "cp.example", {a("169.254.169.254"), a("203.0.113.5"), a("::ffff:169.254.169.254"), a("2001:db8::1")}),
            (std::vector<http::Address>{a("203.0.113.5"), a("2001:db8::1")}));
  EXPECT_EQ(
      thrown_chain([&] {
        drop_cloud_metadata("metadata.example", {a("169.254.169.254"), a("fd00:ec2::254")});
      }),
      std::vector<std::string>{"metadata.example resolves only to a cloud-metadata endpoint — refusing to send an "
                               "enrollment token there"});
}

TEST(TokenSources, FileIsTrimmedArgumentIsTakenAsPassed) {
  TempDir dir;
  auto file = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };

  EnrollCommand from_file{file("token", "  tw_enroll_abc\n"), std::nullopt, "https://cp.example", dir.path()};
  EXPECT_EQ(read_token(from_file).view(), "tw_enroll_abc");

  EnrollCommand both{file("token2", "tw_enroll_file\n"), std::string("tw_enroll_flag"), "", dir.path()};
  EXPECT_EQ(read_token(both).view(), "tw_enroll_file");  // the file wins
  EXPECT_TRUE(both.token->empty());                      // and the other copy is wiped all the same

  EnrollCommand from_flag{std::nullopt, std::string(" tw_enroll_untrimmed \n"), "", dir.path()};
  EXPECT_EQ(read_token(from_flag).view(), " tw_enroll_untrimmed \n");
  EXPECT_TRUE(from_flag.token->empty());

  auto blank = file("blank", " \n\t \n");
  EnrollCommand empty{blank, std::nullopt, "", dir.path()};
  EXPECT_EQ(thrown_chain([&] { read_token(empty); }),
            std::vector<std::string>{"the enrollment token file " + blank.native() + " is empty"});

  EnrollCommand missing{dir / "absent", std::nullopt, "", dir.path()};
  EXPECT_EQ(thrown_chain([&] { read_token(missing); }),
            (std::vector<std::string>{"failed to read the enrollment token from " + (dir / "absent").native(),
                                      "No such file or directory (os error 2)"}));

  auto binary = file("binary", "tw_enroll_\xff\xfe");
  EnrollCommand not_text{binary, std::nullopt, "", dir.path()};
  EXPECT_EQ(thrown_chain([&] { read_token(not_text); }),
            (std::vector<std::string>{"failed to read the enrollment token from " + binary.native(),
                                      "stream did not contain valid UTF-8"}));

  EnrollCommand none{std::nullopt, std::nullopt, "", dir.path()};
  EXPECT_EQ(thrown_chain([&] { read_token(none); }),
            std::vector<std::string>{"no enrollment token: pass --token-file <path> (preferred, keeps it out of argv), "
                                     "or --token / the DEAMON_ENROLL_TOKEN env var"});
}

// A token file is read whole up to 64 KiB; past that (a wrong path, a device) it is refused without reading on.
TEST(TokenSources, TokenFileIsBoundedAt64KiB) {
  TempDir dir;
  std::string token = "tw_enroll_" + std::string(65535 - 10, 'k');
  std::ofstream(dir / "token") << token << "\n";  // 65536 bytes
  EnrollCommand command{dir / "token", std::nullopt, "", dir.path()};
  EXPECT_EQ(read_token(command).view(), token);

  std::ofstream(dir / "large") << token << "k\n";  // 65537 bytes
  for (const std::filesystem::path& path : {dir / "large", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.native());
    EnrollCommand too_large{path, std::nullopt, "", dir.path()};
    EXPECT_EQ(thrown_chain([&] { read_token(too_large); }),
              (std::vector<std::string>{"failed to read the enrollment token from " + path.native(),
                                        "the file is larger than 65536 bytes"}));
  }
}

}  // namespace
}  // namespace wardend::enroll
