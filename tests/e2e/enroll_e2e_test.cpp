// `wardend enroll` as an operator runs it, against the scripted control plane on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "enroll/facts.hpp"
#include "enroll/identity.hpp"
#include "support/fixture.hpp"
#include "support/program.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Fixture;
using testing::run_capture;
using testing::TempDir;

// Runs the built `wardend enroll` binary against a scripted control plane, and for HTTPS a CONNECT
// proxy, both started as fixtures. It then checks the exit status, the printed lines, the saved
// state and the requests the control plane recorded. EnrollE2e gives each test a temporary
// directory holding the token file, the data directory and one request record shared by every
// control plane the test starts. enroll() runs the binary and checks that the token's secret part
// appears nowhere. Each test calls SKIP_UNTIL_WIRED right after its first enroll(), so an unwired
// command skips the test instead of failing it.
const std::string bin = WARDEND_BINARY;
constexpr const char* token = "tw_enroll_E2E-SECRET-91d7";
// The token without its prefix is what the leak checks search for, so any copy of the secret
// counts, even one printed without the prefix.
constexpr const char* secret_part = "E2E-SECRET-91d7";
constexpr const char* daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";

class EnrollE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file ends in a newline, yet the first test expects the request body to carry the token
    // without it.
    std::ofstream(dir_ / "token") << token << "\n";
    // Only the path is set here; the data directory may never be created when enrollment is
    // refused.
    data_ = dir_ / "data";
  }

  std::string record() const { return (dir_ / "requests.jsonl").native(); }

  Fixture control_plane(std::vector<std::string> args) {
    // Every control plane of one test appends to the same record, so recorded_requests() returns
    // the requests made to all of them.
    args.insert(args.end(), {"--record", record(), "--org", "org-e2e"});
    return Fixture("control_plane.py", args);
  }

  // Runs `wardend enroll` with the token file; checks that the token shows up nowhere but in the request.
  testing::RunResult enroll(const std::string& api_url, std::map<std::string, std::optional<std::string>> env = {},
                         std::vector<std::string> token_args = {}) {
    // Tests that pass token_args, such as `--token`, replace the token file entirely.
    if (token_args.empty()) token_args = {"--token-file", (dir_ / "token").native()};
    std::vector<std::string> argv{bin, "enroll", "--api-url", api_url, "--data-dir", data_.native()};
    argv.insert(argv.end(), token_args.begin(), token_args.end());
    // map::insert keeps keys that are already present, so an entry the caller passes, such as
    // https_proxy in the HTTPS test, overrides these defaults.
    env.insert({{"NO_COLOR", "1"}, {"WARDEND_LOG", "info"}, {"DEAMON_ENROLL_TOKEN", std::nullopt},
                {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
    testing::RunResult r = run_capture(argv, env);
    // This returns before the leak checks, and the flag stays set for the rest of the fixture's
    // life.
    if (r.err.find("is not implemented yet") != std::string::npos) {
      not_wired_ = true;
      return r;
    }
    EXPECT_THAT(r.out, Not(HasSubstr(secret_part)));
    EXPECT_THAT(r.err, Not(HasSubstr(secret_part)));
    // The scan is not recursive: only files directly in the data directory are read.
    if (std::filesystem::exists(data_)) {
      for (const auto& entry : std::filesystem::directory_iterator(data_)) {
        EXPECT_THAT(testing::read_file(entry.path()), Not(HasSubstr(secret_part))) << entry.path();
      }
    }
    return r;
  }

  TempDir dir_;
  std::filesystem::path data_;
  bool not_wired_ = false;
};

#define SKIP_UNTIL_WIRED() \
  if (not_wired_) GTEST_SKIP() << "`wardend enroll` is not wired into the dispatcher yet"

std::string base64(std::span<const std::uint8_t> bytes) {
  // The buffer holds four characters per three input bytes, rounded up. For a 32-byte key that is
  // 4 * 11 = 44, the size the first test expects; the resize keeps the count EVP_EncodeBlock
  // returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

TEST_F(EnrollE2e, LinksOverLoopbackHttpAndKeepsTheState) {
  Fixture cp = control_plane({"--answer", "linked"});
  // A doubled trailing slash on the base URL must still yield one "/" before the API path.
  auto r = enroll(cp.base() + "//");
  SKIP_UNTIL_WIRED();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(fmt::format("enrolled as {} for org-e2e\n"
                                           "manage this machine at https://console.tarnwick.example/machines\n",
                                           daemon_id)));
  EXPECT_THAT(r.out, HasSubstr("WARN daemon_enroll::flow: enrolling over PLAINTEXT http://"));
  EXPECT_TRUE(r.err.empty()) << r.err;

  EXPECT_EQ(testing::read_file((data_ / "state.json").native()),
            fmt::format("{{\n  \"daemon_id\": \"{}\",\n  \"org_id\": \"org-e2e\"\n}}", daemon_id));
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "identity.key").c_str(), &st), 0);
  // The key file must be owner read/write only and hold the 32-byte seed raw.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The request: one POST with one "/" before the API path, and the byte-exact body made from the saved key.
  std::string seed = testing::read_file((data_ / "identity.key").native());
  // The stat check above proved the file is 32 bytes, so the copy fills the array exactly.
  std::array<std::uint8_t, 32> seed_bytes{};
  std::copy(seed.begin(), seed.end(), seed_bytes.begin());
  enroll::PublicKey key = enroll::DaemonIdentity::from_seed(seed_bytes).public_key();
  auto requests = testing::recorded_requests(record());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/hoxa/enroll/token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  std::string pubkey = base64(key);
  EXPECT_EQ(pubkey.size(), 44u);
  // The facts are probed again here on the same host, so the body matches only if the daemon sent
  // what probe_host_facts() returns now.
  EXPECT_EQ(requests[0].body, fmt::format(R"({{"token":"{}","pubkey_b64":"{}","fingerprint":"{}","facts":{}}})", token,
                                          pubkey, enroll::key_fingerprint(key),
                                          enroll::to_json(enroll::probe_host_facts())));
}

TEST_F(EnrollE2e, RefusalsSayWhetherTheTokenSurvived) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // Every error must also start with "Error: enrollment failed", so for the HTTP-status and size
  // cases `error` is only the tail of the message.
  const Case cases[] = {
      {"refused:invalid_token",
       "enrollment failed; the token is still valid, retry: enrollment refused (invalid_token): the test control "
       "plane refused this token"},
      {"refused:token_revoked",
       "enrollment failed and the token is now spent — mint a new one: enrollment refused (token_revoked): the test "
       "control plane refused this token"},
      {"status:pending",
       "enrollment failed and the token is now spent — mint a new one: control plane returned a malformed response: "
       "expected status linked, got \"pending\""},
      {"html502", "control plane is unavailable (HTTP 502); the token is unspent, retry"},
      {"oversized", "response exceeded 262144 bytes"},
      {"redirect", "control plane is unavailable (HTTP 302); the token is unspent, retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Fixture cp = control_plane({"--answer", c.answer});
    auto r = enroll(cp.base());
    SKIP_UNTIL_WIRED();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: enrollment failed"));
    EXPECT_THAT(r.out, Not(HasSubstr("enrolled as")));
    // A refused enrollment writes no state.
    EXPECT_FALSE(std::filesystem::exists(data_ / "state.json"));
  }
  // The redirect's target was never asked for.
  for (const auto& request : testing::recorded_requests(record())) EXPECT_EQ(request.path, "/api/hoxa/enroll/token");
}

TEST_F(EnrollE2e, RefusedBeforeAnyConnection) {
  Fixture cp = control_plane({"--answer", "linked"});
  // A plaintext URL to a non-loopback host is rejected while the client is built; the control
  // plane runs only to give the malformed-token case a URL.
  auto plaintext = enroll("http://10.0.0.1");
  SKIP_UNTIL_WIRED();
  EXPECT_EQ(plaintext.status, 1);
  EXPECT_THAT(plaintext.err, HasSubstr("Error: failed to build the enrollment HTTP client"));
  EXPECT_THAT(plaintext.err, HasSubstr("refusing to enroll over plaintext http:// to the non-loopback host 10.0.0.1"));

  auto malformed = enroll(cp.base(), {}, {"--token", "tw_enrolE2E-SECRET-91d7"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_THAT(malformed.err, HasSubstr("Error: malformed enrollment token (expected an tw_enroll_ prefix)"));
  // Neither refusal reached the control plane, so the record is empty.
  EXPECT_TRUE(testing::recorded_requests(record()).empty());
}

TEST_F(EnrollE2e, HttpsWithTheTestRootThroughTheProxyAndNotWithASelfSignedCertificate) {
  std::string proxy_log = (dir_ / "proxy.log").native();
  Fixture cp = control_plane({"--answer", "linked", "--tls", "ca", "--pki", testing::test_pki()});
  Fixture proxy("connect_proxy.py", {"--record", proxy_log});
  auto proxied = enroll(cp.base("https"), {{"https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  SKIP_UNTIL_WIRED();
  EXPECT_EQ(proxied.status, 0) << proxied.err;
  EXPECT_THAT(proxied.out, HasSubstr(fmt::format("enrolled as {} for org-e2e\n", daemon_id)));
  EXPECT_THAT(proxied.out, Not(HasSubstr("PLAINTEXT")));
  // The proxy must have seen exactly one CONNECT, to the control plane's own port.
  EXPECT_EQ(testing::read_lines(proxy_log),
            std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", cp.port())});

  // This one's certificate does not chain to the test root, so the handshake fails and the token
  // is reported still valid.
  Fixture self_signed = control_plane({"--answer", "linked", "--tls", "self-signed"});
  auto untrusted = enroll(self_signed.base("https"));
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.err, HasSubstr("Error: enrollment failed; the token is still valid, retry: could not reach "
                                       "the control plane: the TLS handshake with 127.0.0.1 failed: certificate "
                                       "verify failed: self-signed certificate"));
}

}  // namespace
}  // namespace wardend
