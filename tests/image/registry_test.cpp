// The registry client's pure parts: challenge parsing, the realm check, the token URL, digests, the resolver's
// filter and the redirect policy. The exchanges themselves are tested against a real registry in
// registry_root_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/http/error.hpp"
#include "image/auth.hpp"
#include "image/error.hpp"
#include "image/registry.hpp"
#include "support/coroutine.hpp"
#include "support/env.hpp"

namespace wardend::image {
namespace {

using Opt = std::optional<std::string>;

// The scheme must be "Bearer" or "bearer" followed by a space. "BEARER", a tab, no separator and a
// bare "Bearer " all give no challenge, yet "Bearer realm" yields an empty one. Parameter names
// match regardless of case. Values may be quoted or bare, with spaces allowed around "=" and
// commas.
TEST(BearerChallenge, ReadsWhatRegistriesSend) {
  struct Case {
    std::string header;
    std::optional<BearerChallenge> want;
  };
  // Fields are realm, service and scope, in that order. Absent ones stay `std::nullopt`.
  const BearerChallenge full{"https://auth.example.com/token", "registry.example.com", "repository:a/b:pull"};
  const Case cases[] = {
      {R"(Bearer realm="https://auth.example.com/token",service="registry.example.com",scope="repository:a/b:pull")",
       full},
      {R"(bearer scope="repository:a/b:pull", service="registry.example.com", realm="https://auth.example.com/token")",
       full},
      {R"(Bearer realm=https://auth.example.com/token,service=registry.example.com,scope="repository:a/b:pull")",
       full},
      {"  Bearer REALM=\"https://auth.example.com/token\" , Service = registry.example.com ,"
       "scope=\"repository:a/b:pull\"  ",
       full},
      // A comma inside quotes belongs to the value.
      {R"(Bearer realm="https://r/t",scope="repository:a/b:pull,push")",
       BearerChallenge{"https://r/t", std::nullopt, "repository:a/b:pull,push"}},
      // A later parameter replaces an earlier one; pieces without "=" and unknown names are skipped.
      {R"(Bearer realm="https://one/",error="invalid_token",junk,realm="https://two/")",
       BearerChallenge{"https://two/", std::nullopt, std::nullopt}},
      // Every leading and trailing quote goes, whatever its pairing.
      {R"(Bearer realm=""https://r/t"",service=""x")", BearerChallenge{"https://r/t", "x", std::nullopt}},
      {"Bearer service=x", BearerChallenge{std::nullopt, "x", std::nullopt}},
      {"Bearer realm", BearerChallenge{}},
      {"Bearer ", std::nullopt},
      {R"(Basic realm="https://r/t")", std::nullopt},
      {R"(BEARER realm="https://r/t")", std::nullopt},
      {R"(Bearer	realm="https://r/t")", std::nullopt},
      {R"(Bearerrealm="https://r/t")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_bearer_challenge(c.header), c.want);
  }
}

// A realm is allowed only over https, without user info and with a non-empty host. Ports and
// letter case are ignored. A named host must either equal the registry's host or share its last
// two labels, so "token.example.com" and "example.com" pass for "registry.example.com" while
// "auth.example.com.evil.net" ends in "evil.net" and fails. An address literal must match exactly.
TEST(BearerChallenge, RealmMustBelongToTheRegistry) {
  struct Case {
    std::string realm;
    std::string registry;
    bool allowed;
  };
  const Case cases[] = {
      {"https://auth.docker.io/token", "registry-1.docker.io", true},
      {"https://AUTH.Docker.IO/token", "registry-1.docker.io", true},
      {"https://registry.example.com:5001/token", "registry.example.com:5000", true},
      {"https://token.example.com/", "registry.example.com:5000", true},
      {"https://203.0.113.2:5001/token", "203.0.113.2:5000", true},
      {"https://203.0.113.3/token", "203.0.113.2:5000", false},
      {"https://auth.example.com.evil.net/token", "registry.example.com", false},
      {"https://example.com/token", "registry.example.com", true},
      {"http://auth.example.com/token", "registry.example.com", false},
      {"https://user@auth.example.com/token", "registry.example.com", false},
      {"https://user:pw@auth.example.com/token", "registry.example.com", false},
      {"https:///token", "registry.example.com", false},
      {"not a url", "registry.example.com", false},
      {"https://localhost/token", "localhost", true},
      {"https://Registry/", "registry:5000", true},
      {"https://a.token/", "b.registry", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.realm + " for " + c.registry);
    EXPECT_EQ(realm_allowed(c.realm, c.registry), c.allowed);
  }
}

// No public-suffix list is consulted: "a.b.co.uk" gives "co.uk". Empty labels are dropped, so
// "a..b." gives "a.b". Single labels, empty text and IPv4 or IPv6 literals give none.
TEST(BearerChallenge, RegistrableSuffixIsTheLastTwoLabels) {
  const std::pair<std::string, Opt> cases[] = {
      {"registry-1.docker.io", "docker.io"}, {"a.b.co.uk", "co.uk"}, {"docker.io", "docker.io"},
      {"a..b.", "a.b"},                      {"localhost", std::nullopt}, {"", std::nullopt},
      {"203.0.113.2", std::nullopt},         {"2001:db8::1", std::nullopt},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(registrable_suffix(host), want);
  }
}

// The realm argument is used instead of the challenge's own realm field. Service and then scope
// are appended, each only when present, joined with "&" when the realm already has a query. In the
// encoding, space becomes "+", "*" stays and "~" becomes "%7E".
TEST(BearerChallenge, TokenUrlAppendsFormEncodedPairs) {
  const std::tuple<std::string, BearerChallenge, std::string> cases[] = {
      {"https://auth.example.com/token", BearerChallenge{{}, "registry.example.com", "repository:a/b:pull"},
       "https://auth.example.com/token?service=registry.example.com&scope=repository%3Aa%2Fb%3Apull"},
      {"https://auth.example.com/token?x=1", BearerChallenge{{}, std::nullopt, "a b*~"},
       "https://auth.example.com/token?x=1&scope=a+b*%7E"},
      {"https://auth.example.com/token", BearerChallenge{}, "https://auth.example.com/token"},
  };
  for (const auto& [realm, challenge, want] : cases) {
    SCOPED_TRACE(realm);
    EXPECT_EQ(token_url(realm, challenge), want);
  }
}

TEST(RegistryDigest, ChecksSha256Only) {
  const std::string hello_hex = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  // The expected value is the SHA-256 of "hello" in lowercase hex.
  EXPECT_EQ(sha256_hex("hello"), hello_hex);
  EXPECT_NO_THROW(verify_digest("hello", "sha256:" + hello_hex));
  std::string upper = hello_hex;
  // Cast to unsigned char before `std::toupper`, since passing a negative char value is undefined.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(verify_digest("hello", "sha256:" + upper));

  // A digest of the wrong length is reported as a mismatch, not as malformed. The message names
  // both the expected and the computed digest. The algorithm prefix must be exactly lowercase
  // "sha256:", while the hex compares case-insensitively.
  const std::pair<std::string, std::string> refused[] = {
      {"sha256:" + hello_hex.substr(1), "integrity error: content does not match sha256:" + hello_hex.substr(1) +
                                             ": got sha256:" + hello_hex},
      {"sha256:" + hello_hex + "0", "integrity error: content does not match sha256:" + hello_hex +
                                        "0: got sha256:" + hello_hex},
      {"sha512:abc", "integrity error: unsupported digest algorithm in \"sha512:abc\""},
      {"SHA256:" + hello_hex, "integrity error: unsupported digest algorithm in \"SHA256:" + hello_hex + "\""},
  };
  for (const auto& [digest, message] : refused) {
    SCOPED_TRACE(digest);
    try {
      verify_digest("hello", digest);
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), ImageError::Kind::Integrity);
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(RegistryResolver, KeepsOnlyPermittedAddressesInOrder) {
  using boost::asio::ip::make_address;
  auto kept = keep_permitted_addresses("mixed.example", {make_address("127.0.0.1"), make_address("203.0.113.9"),
                                                         make_address("::ffff:10.1.2.3"),
                                                         make_address("2001:db8::5"), make_address("fe80::1%1")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], make_address("203.0.113.9"));
  EXPECT_EQ(kept[1], make_address("2001:db8::5"));

  // A list with nothing permitted throws `http::HttpError`, whose message has no "registry error:"
  // prefix.
  try {
    keep_permitted_addresses("metadata.example", {make_address("169.254.169.254")});
    ADD_FAILURE() << "accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.message(), "metadata.example resolves only to blocked internal/metadata addresses");
  }
}

TEST(RegistryResolver, RefusesANameThatResolvesOnlyToLoopback) {
  // `guarded_resolve` is a coroutine, so a one-thread runtime drives it through a real lookup of
  // "localhost".
  async::Runtime runtime{1};
  try {
    testing::run(runtime, guarded_resolve("localhost"));
    ADD_FAILURE() << "accepted";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.message(), "localhost resolves only to blocked internal/metadata addresses");
  }
}

TEST(RegistryRedirects, FollowsFourAndNeverToABlockedHost) {
  // The span passed to the policy is the list of URLs requested so far. With one entry only the
  // original request was made, and five entries mean four redirects were already followed.
  const std::vector<std::string> chain{"https://a/1", "https://a/2", "https://a/3", "https://a/4", "https://a/5"};
  // Any `std::exception` counts as a refusal, and its `what()` is returned for comparison.
  auto policy = [&](std::string target, std::size_t requested) -> std::string {
    try {
      registry_redirect_policy(http::parse_url(target), std::span(chain).first(requested));
      return "follow";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"https://203.0.113.7/blob", 1, "follow"},
      {"https://203.0.113.7/blob", 4, "follow"},
      {"https://203.0.113.7/blob", 5, "too many redirects"},
      {"http://cdn.example/blob", 1, "follow"},
      {"https://10.0.0.1/blob", 1, "refusing a redirect to a blocked host: 10.0.0.1"},
      {"https://LOCALHOST:8443/blob", 1, "refusing a redirect to a blocked host: LOCALHOST"},
      {"https://[::ffff:169.254.169.254]/", 1, "refusing a redirect to a blocked host: [::ffff:169.254.169.254]"},
      {"https://[2001:db8::1]/", 1, "follow"},
  };
  for (const auto& [target, requested, want] : cases) {
    SCOPED_TRACE(target + " after " + std::to_string(requested));
    EXPECT_EQ(policy(target, requested), want);
  }
}

TEST(RegistryRequest, AClientWithoutItsSettingsIsNeverBuilt) {
  // Only the lowercase variable is set, with its uppercase twin removed, so the socks5 proxy URL
  // is what client construction reads.
  testing::ScopedEnv proxy({{"https_proxy", "socks5://proxy.example:1080"}, {"HTTPS_PROXY", std::nullopt}});
  try {
    make_registry_client();
    ADD_FAILURE() << "built";
  } catch (const ImageError& e) {
    EXPECT_EQ(e.kind(), ImageError::Kind::Registry);
    EXPECT_TRUE(e.message().starts_with("registry error: ")) << e.message();
  }
}

TEST(RegistryRequest, TheUserAgentCarriesTheBuildsVersion) {
  const http::ClientOptions options = registry_client_options();
  // The user agent is a fixed name, a slash and the text of the `WARDEND_VERSION` macro.
  EXPECT_EQ(options.user_agent, "tarnwick-daemon/" + std::string(WARDEND_VERSION));
}

TEST(RegistryRequest, RefusesBadAndBlockedUrlsWithoutSending) {
  async::Runtime runtime{1};
  RegistryClient client = make_registry_client();
  // These refusals come from the URL alone, before any request is sent. Blocked hosts are named
  // without their port, and "Localhost" is matched regardless of case. The "refusing to fetch
  // from" wording differs from the reference guard's "refusing to pull from".
  const std::pair<std::string, std::string> cases[] = {
      {"https://10.0.0.1:5000/v2/", "registry error: refusing to fetch from 10.0.0.1: not a permitted registry address"},
      {"https://[::1]/v2/", "registry error: refusing to fetch from [::1]: not a permitted registry address"},
      {"https://Localhost/v2/", "registry error: refusing to fetch from Localhost: not a permitted registry address"},
      {"ftp://registry.example/v2/", "registry error: bad url ftp://registry.example/v2/: unsupported URL scheme \"ftp\""},
      {"http://203.0.113.9/v2/",
       "registry error: http://203.0.113.9/v2/: refusing a plain http:// URL: this client requires https://"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      // The registry argument differs from the URL's host, and the refusals do not depend on it.
      testing::run(runtime, registry_get(client, url, "registry.example", std::nullopt, document_body_bound));
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), ImageError::Kind::Registry);
      EXPECT_EQ(e.message(), message);
    }
  }
}

}  // namespace
}  // namespace wardend::image
