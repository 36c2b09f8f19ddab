// The enrollment against the scripted control plane (tests/fixtures/control_plane.py) on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/log_capture.hpp"
#include "support/coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"
#include "enroll/flow.hpp"
#include "support/env.hpp"
#include "support/fixture.hpp"

namespace wardend::enroll {
namespace {

using testing::Fixture;
using testing::LogCapture;
using testing::run_coroutine;
using testing::TempDir;
using testing::thrown_chain;

// run_command looks for secret_part, the part after the prefix, in every chain line, log line and
// output; any hit fails the test, so redaction must drop at least this part.
constexpr const char* token = "tw_enroll_SECRET-6f1c2a";
constexpr const char* secret_part = "SECRET-6f1c2a";
constexpr const char* daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";

// A fixed seed gives the same key on every call, so the key in the expected request body matches
// the one FakeHost's identity op hands the command.
DaemonIdentity test_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return DaemonIdentity::from_seed(seed);
}

// Stands in for the daemon's data-directory code and records what the command asked of it.
struct FakeHost {
  // Entries are appended in call order: "lock", "identity", "save", "unlock".
  std::vector<std::string> calls;
  std::optional<std::pair<std::string, std::string>> saved;
  // When set, the save op throws, and that error shows up as the second line of the command's
  // chain.
  bool fail_save = false;

  // The three ops are lock, identity and save, in that order; the paths passed to them are
  // ignored.
  DataDirOps ops() {
    return DataDirOps{[this](const std::filesystem::path&) {
                        calls.push_back("lock");
                        // The int exists only so the deleter can run: "unlock" is recorded when
                        // the command drops its last copy of the lock handle.
                        return std::shared_ptr<void>(new int(0), [this](void* p) {
                          calls.push_back("unlock");
                          delete static_cast<int*>(p);
                        });
                      },
                      [this](const std::filesystem::path&) {
                        calls.push_back("identity");
                        return test_identity();
                      },
                      [this](const std::filesystem::path&, const Uuid& id, const proto::OrgId& org) {
                        calls.push_back("save");
                        if (fail_save) throw Error("failed to create /data/state.json.tmp");
                        saved.emplace(id.to_string(), org.str());
                      }};
  }
};

// The exchange, run to its end (the coroutine runner needs a default-constructible result).
Linked exchange(EnrollmentFlow& flow, const http::Client& client, const std::string& api_url) {
  PublicKey key = test_identity().public_key();
  HostFacts facts = probe_host_facts();
  auto linked = run_coroutine([&]() -> awaitable<std::optional<Linked>> {
    Linked result = co_await enroll(flow, client, api_url, key, facts);
    co_return result;
  }());
  // Any EnrollError from enroll reaches the caller as an exception, which the tests catch; the
  // optional is only read after a normal return.
  return std::move(*linked);
}

class EnrollLive : public ::testing::Test {
 protected:
  // Every fixture in one test records to this same file, so request counts add up across fixtures
  // within a test.
  std::string record() const { return (dir_ / "requests.jsonl").native(); }

  // Each answer becomes its own --answer pair, kept in order. FinishedFlowsSendNothing relies on
  // the first request getting the first answer.
  Fixture control_plane(std::vector<std::string> answers, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--record", record()};
    for (auto& a : answers) {
      args.push_back("--answer");
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return Fixture("control_plane.py", args);
  }

  // Runs the command; its error chain (empty on success). Output and logs are kept for the token check.
  std::vector<std::string> run_command(std::string api_url, std::string token_text = token) {
    EnrollCommand command{std::nullopt, std::move(token_text), std::move(api_url), dir_.path()};
    std::vector<std::string> chain;
    try {
      // host_ and out_ live as long as the test, so calls and output from successive runs
      // accumulate; RefusedBeforeAnyConnection expects six calls from two runs.
      run_coroutine(enroll_command(std::move(command), host_.ops(), out_));
    } catch (...) {
      // error_chain yields one line per exception, outermost first, as
      // LinkedButNotSavedSaysTheTokenIsSpent shows with its wrapper line followed by the save
      // error.
      chain = error_chain(std::current_exception());
    }
    for (const auto& line : chain) EXPECT_EQ(line.find(secret_part), std::string::npos) << line;
    for (const auto& line : logs_.lines) EXPECT_EQ(line.find(secret_part), std::string::npos) << line;
    EXPECT_EQ(out_.str().find(secret_part), std::string::npos) << out_.str();
    return chain;
  }

  TempDir dir_;
  FakeHost host_;
  std::ostringstream out_;
  LogCapture logs_;
};

// The org id comes from the control plane: its control characters reach the terminal escaped.
TEST_F(EnrollLive, AnOrgIdWithTerminalEscapesIsPrintedEscaped) {
  // The fixture's --org sets the org id in its linked answer; here it carries an ESC and a BEL.
  Fixture cp = control_plane({"linked"}, {"--org", "org\x1b]0;pwned\x07" "acme"});
  EXPECT_TRUE(run_command(cp.base()).empty());
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos) << out_.str();
  auto expected = fmt::format("enrolled as {} for org\\u{{1b}}]0;pwned\\u{{7}}acme\n", daemon_id);
  EXPECT_NE(out_.str().find(expected), std::string::npos) << out_.str();
}

TEST_F(EnrollLive, SuccessSavesTheStateAndPrintsTheTwoLines) {
  Fixture cp = control_plane({"linked"}, {"--org", "org-acme"});
  // The trailing "//" must not reach the request path, which still gets exactly one "/" before the
  // API path.
  EXPECT_TRUE(run_command(cp.base() + "//").empty());
  EXPECT_EQ(out_.str(), fmt::format("enrolled as {} for org-acme\n"
                                    "manage this machine at https://console.tarnwick.example/machines\n",
                                    daemon_id));
  // The lock is held across identity and save, and released last.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"lock", "identity", "save", "unlock"}));
  EXPECT_EQ(host_.saved, std::make_pair(std::string(daemon_id), std::string("org-acme")));

  // The plaintext warning is logged exactly once and quotes the URL as given, slashes included.
  EXPECT_EQ(logs_.matching({"WARN", "daemon_enroll::flow", "PLAINTEXT", fmt::format("url=\"{}//\"", cp.base())}).size(),
            1u);
  EXPECT_EQ(
      logs_.matching({"INFO", "wardend", "probed host facts", "arch=\"X86_64\"", "kernel=", "has_kvm=", "has_userns="})
          .size(),
      1u);
  EXPECT_EQ(
      logs_.matching({"INFO", "wardend", "enrolled", fmt::format("daemon_id=\"{}\"", daemon_id), "org=\"org-acme\""})
          .size(),
      1u);

  // One POST, to one "/" before the API path, with the byte-exact body.
  auto requests = testing::recorded_requests(record());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/hoxa/enroll/token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  PublicKey key = test_identity().public_key();
  // Doubled braces are literal braces; the body order is token, key, fingerprint, then the probed
  // facts' own JSON.
  std::string expected =
      fmt::format(R"({{"token":"{}","pubkey_b64":"{}","fingerprint":"{}","facts":{}}})", token,
                  "6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=", key_fingerprint(key), to_json(probe_host_facts()));
  EXPECT_EQ(requests[0].body, expected);
}

struct Outcome {
  std::string answer;
  std::string error;  // empty: linked
  EnrollmentFlow::State state;
};

TEST_F(EnrollLive, EveryAnswerOfTheControlPlane) {
  // The expected state shows whether the token is still usable. Refusals other than token_consumed
  // leave it fresh. token_consumed, a wrong status and an unreadable 200 body leave it spent. A
  // 502, a redirect, an oversized body and invalid UTF-8 leave it fresh.
  const Outcome cases[] = {
      {"linked", "", EnrollmentFlow::State::linked},
      {"exact", "", EnrollmentFlow::State::linked},  // exactly 262144 bytes are read
      {"refused:invalid_token", "enrollment refused (invalid_token): the test control plane refused this token",
       EnrollmentFlow::State::fresh},
      {"refused:invalid_proof", "enrollment refused (invalid_proof): the test control plane refused this token",
       EnrollmentFlow::State::fresh},
      {"refused:unsupported_host", "enrollment refused (unsupported_host): the test control plane refused this token",
       EnrollmentFlow::State::fresh},
      {"refused:token_consumed", "enrollment refused (token_consumed): the test control plane refused this token",
       EnrollmentFlow::State::spent},
      {"status:pending", "control plane returned a malformed response: expected status linked, got \"pending\"",
       EnrollmentFlow::State::spent},
      {"raw:{\"status\":200,\"body\":\"{\\\"status\\\":\\\"linked\\\"}\"}",
       "control plane returned a malformed response: unparseable linked body: missing field `daemon_id` at line 1 "
       "column 19",
       EnrollmentFlow::State::spent},
      {"html502", "control plane is unavailable (HTTP 502); the token is unspent, retry", EnrollmentFlow::State::fresh},
      {"redirect", "control plane is unavailable (HTTP 302); the token is unspent, retry",
       EnrollmentFlow::State::fresh},
      {"oversized", "could not reach the control plane: response exceeded 262144 bytes", EnrollmentFlow::State::fresh},
      {R"(raw:{"status":200,"body_hex":"7b22ff227d"})",
       "could not reach the control plane: the response body is not valid UTF-8", EnrollmentFlow::State::fresh},
  };
  http::ClientOptions options;
  options.proxies = http::ProxySettings{};
  http::Client client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Fixture cp = control_plane({c.answer});
    // Each case needs a new flow, because a finished flow refuses to send again.
    EnrollmentFlow flow = new_enrollment_flow(SecretText::copy_of(token));
    std::string error;
    try {
      Linked linked = exchange(flow, client, cp.base());
      EXPECT_EQ(linked.daemon_id.to_string(), daemon_id);
      EXPECT_EQ(linked.org_id.str(), "org-test");
    } catch (const EnrollError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
    // The state is checked after success and after failure alike.
    EXPECT_EQ(flow.state(), c.state);
  }
  // The redirect was not followed: its target was never asked for.
  for (const auto& r : testing::recorded_requests(record())) EXPECT_EQ(r.path, "/api/hoxa/enroll/token");
}

TEST_F(EnrollLive, FinishedFlowsSendNothing) {
  Fixture cp = control_plane({"linked", "refused:token_consumed"});
  http::ClientOptions options;
  options.proxies = http::ProxySettings{};
  http::Client client(options);

  EnrollmentFlow linked = new_enrollment_flow(SecretText::copy_of(token));
  // This consumes the "linked" answer; the second call on the same flow must throw without sending
  // anything.
  exchange(linked, client, cp.base());
  EXPECT_EQ(thrown_chain([&] { exchange(linked, client, cp.base()); }),
            std::vector<std::string>{"enrollment already finished (already linked)"});

  EnrollmentFlow spent = new_enrollment_flow(SecretText::copy_of(token));
  // The second answer, token_consumed, spends this flow. The next call fails on the flow alone, so
  // only two requests are ever recorded.
  EXPECT_THROW(exchange(spent, client, cp.base()), EnrollError);
  EXPECT_EQ(thrown_chain([&] { exchange(spent, client, cp.base()); }),
            std::vector<std::string>{"enrollment already finished (token already spent)"});
  EXPECT_EQ(testing::recorded_requests(record()).size(), 2u);
}

TEST_F(EnrollLive, CommandFailuresSayWhetherToRetry) {
  {
    Fixture cp = control_plane({"refused:invalid_token"});
    // The prefix follows the flow's state after the failure: fresh gives "still valid, retry",
    // spent gives "mint a new one".
    EXPECT_EQ(run_command(cp.base()),
              std::vector<std::string>{"enrollment failed; the token is still valid, retry: enrollment refused "
                                       "(invalid_token): the test control plane refused this token"});
  }
  {
    Fixture cp = control_plane({"refused:token_consumed"});
    EXPECT_EQ(run_command(cp.base()),
              std::vector<std::string>{"enrollment failed and the token is now spent — mint a new one: enrollment "
                                       "refused (token_consumed): the test control plane refused this token"});
  }
  {
    Fixture cp = control_plane({"html502"});
    EXPECT_EQ(run_command(cp.base()),
              std::vector<std::string>{"enrollment failed; the token is still valid, retry: control plane is "
                                       "unavailable (HTTP 502); the token is unspent, retry"});
  }
  EXPECT_TRUE(out_.str().empty());  // nothing on standard output unless enrollment succeeded
  // Nothing is saved when enrollment fails.
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "save"), 0);
}

TEST_F(EnrollLive, RefusedBeforeAnyConnection) {
  Fixture cp = control_plane({"linked"});
  EXPECT_EQ(run_command("http://10.0.0.1"),
            (std::vector<std::string>{"failed to build the enrollment HTTP client",
                                      "could not reach the control plane: refusing to enroll over plaintext http:// "
                                      "to the non-loopback host 10.0.0.1: the single-use token would be sent in the "
                                      "clear; use https://"}));
  // A malformed token is reported after the lock and the identity, and before any traffic.
  EXPECT_EQ(run_command(cp.base(), "tw_enrol_SECRET-6f1c2a"),
            std::vector<std::string>{"malformed enrollment token (expected an tw_enroll_ prefix)"});
  // Each run takes the lock and the identity before the URL or token is checked, and releases the
  // lock in both failures.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"lock", "identity", "unlock", "lock", "identity", "unlock"}));
  EXPECT_TRUE(testing::recorded_requests(record()).empty());

  // A name that resolves only to a metadata endpoint is never dialled.
  http::ClientOptions options;
  options.proxies = http::ProxySettings{};
  // metadata.test resolves only to the cloud-metadata address, which drop_cloud_metadata removes,
  // leaving nothing to dial.
  options.resolver = [](std::string host) -> awaitable<std::vector<http::Address>> {
    co_return drop_cloud_metadata(host, {boost::asio::ip::make_address("169.254.169.254")});
  };
  http::Client client(options);
  EnrollmentFlow flow = new_enrollment_flow(SecretText::copy_of(token));
  EXPECT_EQ(thrown_chain([&] { exchange(flow, client, fmt::format("http://metadata.test:{}", cp.port())); }),
            std::vector<std::string>{"could not reach the control plane: metadata.test resolves only to a "
                                     "cloud-metadata endpoint — refusing to send an enrollment token there"});
  // Nothing was sent, so the flow stays fresh and the token unspent.
  EXPECT_EQ(flow.state(), EnrollmentFlow::State::fresh);
  EXPECT_TRUE(testing::recorded_requests(record()).empty());
}

TEST_F(EnrollLive, LinkedButNotSavedSaysTheTokenIsSpent) {
  Fixture cp = control_plane({"linked"});
  // The save fails only after the control plane has linked, so the message names the daemon id and
  // says the token is spent. Standard output stays empty.
  host_.fail_save = true;
  EXPECT_EQ(run_command(cp.base()),
            (std::vector<std::string>{fmt::format("linked as {} but the enrolled state could not be saved — the token "
                                                  "is spent; fix the data dir, then enroll again with a new token",
                                                  daemon_id),
                                      "failed to create /data/state.json.tmp"}));
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(EnrollLive, ControlPlaneTextCannotDriveTheTerminal) {
  Fixture cp = control_plane(
      {R"(raw:{"status":403,"body":"{\"code\":\"invalid_token\\u001b[2J\",\"message\":\"gone\\u001b]0;owned\\u0007\\nfake: line\"}"})"});
  EXPECT_EQ(
      run_command(cp.base()),
      std::vector<std::string>{"enrollment failed and the token is now spent — mint a new one: enrollment refused "
                               "(invalid_token\\u{1b}[2J): gone\\u{1b}]0;owned\\u{7}\\nfake: line"});
}

// Whatever part of the answer echoes the token (the refusal's message or code, the status, a value the reader
// quotes, the assigned org), what the command prints and logs never shows it (run_command checks the chain,
// the logs and the output).
TEST_F(EnrollLive, TextsFromTheAnswerNeverShowTheToken) {
  // Builds a raw fixture answer with the given status and a JSON body. code and message are
  // inserted as they are, so they must already be valid inside the nested JSON strings.
  auto refused = [](int status, const std::string& code, const std::string& message) {
    return fmt::format(R"(raw:{{"status":{},"body":"{{\"code\":\"{}\",\"message\":\"{}\"}}"}})", status, code,
                       message);
  };
  struct Case {
    std::string answer;
    std::vector<std::string> extra;
    std::string printed;  // the chain's one line, or the success line
  };
  const Case cases[] = {
      {refused(403, "invalid_token", "token tw_enroll_SECRET-6f1c2a is not valid"), {},
       "enrollment failed; the token is still valid, retry: enrollment refused (invalid_token): token "
       "tw_enroll_[redacted] is not valid"},
      {refused(403, "invalid_token", "no token SECRET-6f1c2a\\\\u001b here"), {},
       "enrollment failed; the token is still valid, retry: enrollment refused (invalid_token): no token "
       "[redacted]\\u{1b} here"},
      {refused(409, "tw_enroll_SECRET-6f1c2a", "taken"), {},
       "enrollment failed and the token is now spent — mint a new one: enrollment refused (tw_enroll_[redacted]): "
       "taken"},
      {R"(raw:{"status":200,"body":"{\"status\":\"tw_enroll_SECRET-6f1c2a\",\"daemon_id\":\"5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69\",\"org_id\":\"o\"}"})",
       {},
       "enrollment failed and the token is now spent — mint a new one: control plane returned a malformed "
       "response: expected status linked, got \"tw_enroll_[redacted]\""},
      {"linked", {"--org", "org tw_enroll_SECRET-6f1c2a"},
       fmt::format("enrolled as {} for org tw_enroll_[redacted]\n", daemon_id)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Output is reset per case so starts_with sees only this case; logs still accumulate and are
    // checked in full on every run.
    out_.str("");
    Fixture cp = control_plane({c.answer}, c.extra);
    auto chain = run_command(cp.base());
    if (chain.empty()) {
      // Success prints two lines; only the first is compared.
      EXPECT_TRUE(out_.str().starts_with(c.printed)) << out_.str();
    } else {
      EXPECT_EQ(chain, std::vector<std::string>{c.printed});
    }
  }
}

TEST_F(EnrollLive, HttpsWithTheTestRootAndOnlyWithIt) {
  {
    // The fixture serves a certificate from the test PKI, whose root the client must trust; the
    // trailing "/" is also accepted.
    Fixture cp = control_plane({"linked"}, {"--tls", "ca", "--pki", testing::test_pki()});
    EXPECT_TRUE(run_command(cp.base("https") + "/").empty());
    EXPECT_EQ(testing::recorded_requests(record()).size(), 1u);
  }
  {
    Fixture cp = control_plane({"linked"}, {"--tls", "self-signed"});
    // A self-signed certificate fails verification, and the failure leaves the token valid.
    EXPECT_EQ(run_command(cp.base("https")),
              std::vector<std::string>{"enrollment failed; the token is still valid, retry: could not reach the "
                                       "control plane: the TLS handshake with 127.0.0.1 failed: certificate verify "
                                       "failed: self-signed certificate"});
  }
  {
    // https:// is required for every request of an https client: the control plane cannot downgrade it.
    Fixture cp = control_plane({"linked"});
    // The fixture speaks plain HTTP on this port, so the https client's handshake fails rather
    // than falling back.
    auto chain = run_command(fmt::format("https://127.0.0.1:{}", cp.port()));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find("enrollment failed; the token is still valid, retry: could not reach the control plane: "
                            "the TLS handshake with 127.0.0.1 failed"),
              std::string::npos)
        << chain[0];
  }
}

TEST_F(EnrollLive, HttpsProxyFromTheEnvironment) {
  std::string proxy_log = (dir_ / "proxy.log").native();
  Fixture cp = control_plane({"linked"}, {"--tls", "ca", "--pki", testing::test_pki()});
  Fixture proxy("connect_proxy.py", {"--record", proxy_log});
  {
    // Both no_proxy spellings are unset so loopback is not exempted; the proxy must log exactly
    // one CONNECT to the fixture's port.
    testing::ScopedEnv env({{"https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())},
                         {"no_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt}});
    EXPECT_TRUE(run_command(cp.base("https")).empty());
  }
  EXPECT_EQ(testing::read_lines(proxy_log),
            std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", cp.port())});
  EXPECT_EQ(testing::recorded_requests(record()).size(), 1u);

  // Plain http:// to loopback never takes the proxy, whatever http_proxy says.
  Fixture plain = control_plane({"linked"});
  // The earlier ScopedEnv has ended. With only http_proxy set, loopback http goes direct: the
  // proxy log stays at one line while the recorded requests reach two.
  testing::ScopedEnv env({{"http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())}});
  EXPECT_TRUE(run_command(plain.base()).empty());
  EXPECT_EQ(testing::read_lines(proxy_log).size(), 1u);
  EXPECT_EQ(testing::recorded_requests(record()).size(), 2u);
}

}  // namespace
}  // namespace wardend::enroll
