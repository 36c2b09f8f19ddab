#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "support/temp_dir.hpp"
#include "support/env.hpp"
#include "support/fixture.hpp"

namespace wardend::http {
namespace {

using testing::Fixture;
using testing::TempDir;

// ---- URLs ----

struct UrlCase {
  std::string text;
  bool https;
  std::string host;
  HostKind kind;
  std::uint16_t port;
  std::string target;
  std::string authority;
};

TEST(HttpUrl, ParsesWhatRequestsAreMadeOf) {
  const UrlCase cases[] = {
      {"https://api.example.com", true, "api.example.com", HostKind::name, 443, "/", "api.example.com"},
      {"http://127.0.0.1:8080/a/b?c=d#frag", false, "127.0.0.1", HostKind::ipv4, 8080, "/a/b?c=d", "127.0.0.1:8080"},
      {"http://user:secret@[::1]:9000/x", false, "::1", HostKind::ipv6, 9000, "/x", "[::1]:9000"},
      {"HTTPS://Example.COM:443/", true, "Example.COM", HostKind::name, 443, "/", "Example.COM"},
      {"http://localhost:/p%20q", false, "localhost", HostKind::name, 80, "/p%20q", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url url = parse_url(c.text);
    EXPECT_EQ(url.https, c.https);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.host_kind, c.kind);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.authority(), c.authority);
    EXPECT_EQ(url.text().find("secret"), std::string::npos);
  }
}

TEST(HttpUrl, RefusesWhatCannotBeRequested) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://example.com/", "unsupported URL scheme \"ftp\""},
      {"http://exa%00mple.com/", "the URL's host is not a valid host name"},
      {"http://exa%20mple.com/", "the URL's host is not a valid host name"},
      {"http://example.com:0/", "invalid port \"0\" in the URL"},
      {"http://example.com:65536/", "invalid port \"65536\" in the URL"},
      {"http:///path", "the URL names no host"},
      {"http://127.0.0.1.example/", "invalid URL: malformed host"},
      {"not a url", ""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_url(text);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::url);
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }
}

TEST(HttpUrl, RedactsUserinfoEvenFromTextThatDoesNotParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@[::1]:9/x?y", "http://[::1]:9/x?y"},
      {"https://tok@host.example/", "https://host.example/"},
      {"http://a@b@host/ path", "http://host/ path"},
      {"http://host/no-credentials", "http://host/no-credentials"},
      {"no scheme at all", "no scheme at all"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(redact_url(text), redacted) << text;
}

TEST(HttpUrl, LoopbackIsDecidedOnTheParsedHost) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:1/", true},        {"http://LocalHost/", true},
      {"http://127.0.0.1/", true},          {"http://127.255.1.2:9/", true},
      {"http://[::1]:80/", true},           {"http://[0:0::1]/", true},
      {"http://128.0.0.1/", false},         {"http://[::ffff:127.0.0.1]/", false},
      {"http://127.0.0.1.example/", false}, {"http://localhost.example/", false},
      {"http://10.0.0.1/", false},          {"http://u@127.0.0.1@10.0.0.1/", false},
      {"http://127.0.0.1x/", false},        {"http://127.1/", false},
  };
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    try {
      EXPECT_EQ(is_loopback(parse_url(text)), loopback);
    } catch (const HttpError&) {
      EXPECT_FALSE(loopback);  // what does not parse is never loopback
    }
  }
}

// ---- proxies ----

// Answered from the hosts file: no query leaves the machine.
TEST(HttpResolve, SystemLookupKeepsTheResolversAnswersAndSaysWhyItFailed) {
  auto all = lookup_addresses("localhost");
  EXPECT_NE(std::find(all.begin(), all.end(), Address(boost::asio::ip::address_v4::loopback())), all.end());
  async::Runtime rt(1);
  auto distinct = rt.block_on(system_resolve("localhost"));
  for (const auto& a : all) EXPECT_EQ(std::count(distinct.begin(), distinct.end(), a), 1) << a.to_string();

  bool failed = false;
  try {
    lookup_addresses("");
  } catch (const LookupFailure& f) {
    failed = f.code != 0;
  }
  EXPECT_TRUE(failed);
}

TEST(HttpProxy, NoProxyEntries) {
  NoProxy none = NoProxy::parse(" .internal.example, build.test ,10.0.0.0/8,[::1],192.0.2.7, *.corp.example");
  const std::pair<std::string, bool> cases[] = {
      {"https://internal.example/", true}, {"https://a.internal.example/", true}, {"https://xinternal.example/", false},
      {"https://BUILD.test/", true},       {"https://10.200.3.4/", true},         {"https://11.0.0.1/", false},
      {"https://[::1]:8443/", true},       {"https://192.0.2.7/", true},          {"https://192.0.2.8/", false},
      {"https://x.corp.example/", true},   {"https://example.com/", false},
  };
  for (const auto& [url, matches] : cases) EXPECT_EQ(none.matches(parse_url(url)), matches) << url;
  EXPECT_TRUE(NoProxy::parse("*").matches(parse_url("https://anything.example/")));
  EXPECT_FALSE(NoProxy::parse("").matches(parse_url("https://anything.example/")));
}

TEST(HttpProxy, ProxyUrlsAndCredentials) {
  Proxy bare = parse_proxy("proxy.corp:3128");
  EXPECT_EQ(bare.authority(), "proxy.corp:3128");
  EXPECT_FALSE(bare.authorization);
  Proxy with_user = parse_proxy("http://user:pa%3Ass@[::1]/");
  EXPECT_EQ(with_user.authority(), "[::1]:80");
  EXPECT_EQ(with_user.authorization, "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
  try {
    parse_proxy("socks5://user:hunter2@proxy:1080");
    ADD_FAILURE() << "accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::config);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

TEST(HttpProxy, SelectionFromTheEnvironment) {
  testing::ScopedEnv env({{"https_proxy", "http://lower:1"},
                       {"HTTPS_PROXY", "http://upper:2"},
                       {"http_proxy", "http://plain:3"},
                       {"HTTP_PROXY", "http://never:4"},
                       {"no_proxy", "skip.example"},
                       {"NO_PROXY", std::nullopt}});
  ProxySettings settings = ProxySettings::from_environment();
  auto chosen = [&](const std::string& url) {
    const Proxy* p = settings.select(parse_url(url));
    return p ? p->authority() : std::string("direct");
  };
  EXPECT_EQ(chosen("https://registry.example/"), "lower:1");
  EXPECT_EQ(chosen("http://registry.example/"), "plain:3");
  EXPECT_EQ(chosen("https://127.0.0.1:8443/"), "lower:1");  // TLS protects the body on the way
  EXPECT_EQ(chosen("http://127.0.0.1:8080/"), "direct");    // the body would leave the machine in the clear
  EXPECT_EQ(chosen("http://localhost/"), "direct");
  EXPECT_EQ(chosen("http://[::1]/"), "direct");
  EXPECT_EQ(chosen("https://api.skip.example/"), "direct");

  testing::ScopedEnv unset({{"https_proxy", ""}, {"http_proxy", std::nullopt}});
  ProxySettings upper = ProxySettings::from_environment();
  EXPECT_EQ(upper.select(parse_url("https://r.example/"))->authority(), "upper:2");  // empty counts as unset
  EXPECT_EQ(upper.select(parse_url("http://r.example/")), nullptr);                  // HTTP_PROXY is never read
}

// ---- requests against the fixtures ----

class HttpLive : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }

  // A client with no proxy whatever the environment says, and a resolver that counts its calls.
  ClientOptions options() {
    ClientOptions o;
    o.proxies = ProxySettings{};
    o.resolver = [this](std::string host) -> awaitable<std::vector<Address>> {
      ++resolver_calls_;
      last_resolved_ = host;
      if (host == "localhost") co_return std::vector<Address>{boost::asio::ip::make_address("127.0.0.1")};
      throw std::runtime_error(fmt::format("{} is not a name this test resolves", host));
    };
    return o;
  }

  struct Result {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> location;
  };

  Result fetch(const Client& client, Request request, std::size_t limit = 1 << 20) {
    return run([&]() -> awaitable<Result> {
      Response response = co_await client.send(request);
      Result r;
      r.status = response.status();
      r.body = co_await response.read_body(limit);
      if (auto l = response.header("location")) r.location = std::string(*l);
      co_return r;
    }());
  }

  // The HttpError that a request ends with.
  HttpError failure(const Client& client, Request request, std::size_t limit = 1 << 20) {
    try {
      fetch(client, std::move(request), limit);
    } catch (const HttpError& e) {
      return e;
    }
    ADD_FAILURE() << "the request succeeded";
    return HttpError(HttpError::Kind::io, "none");
  }

  std::string record() const { return (dir_ / "requests.jsonl").native(); }

  async::Runtime runtime_{2};
  TempDir dir_;
  std::atomic<int> resolver_calls_ = 0;
  std::string last_resolved_;
};

TEST_F(HttpLive, PostsExactlyWhatItIsGiven) {
  Fixture server("control_plane.py", {"--record", record(), "--answer", "refused:invalid_token"});
  Client client(options());
  std::string body = R"({"token":"t","n":[1,2]})";
  Request request{"POST", server.base() + "/api/x?y=1", {{"Content-Type", "application/json"}}, body};
  Result result = fetch(client, request);
  EXPECT_EQ(result.status, 403);
  EXPECT_EQ(result.body, R"({"code":"invalid_token","message":"the test control plane refused this token"})");

  auto requests = testing::recorded_requests(record());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/x?y=1");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_FALSE(requests[0].header("User-Agent"));  // none unless the caller sets one
  EXPECT_EQ(resolver_calls_, 0);                   // an address in the URL is dialled as it stands
}

TEST_F(HttpLive, NamesGoThroughTheResolverOnly) {
  Fixture server("control_plane.py", {"--record", record()});
  Client client(options());
  auto url = fmt::format("http://localhost:{}/", server.port());
  EXPECT_EQ(fetch(client, {"GET", url, {}, {}}).status, 200);
  EXPECT_EQ(last_resolved_, "localhost");

  HttpError refused = failure(client, {"GET", fmt::format("http://elsewhere.test:{}/", server.port()), {}, {}});
  EXPECT_EQ(refused.kind(), HttpError::Kind::resolve);
  EXPECT_EQ(refused.message(), "elsewhere.test is not a name this test resolves");
  EXPECT_EQ(testing::recorded_requests(record()).size(), 1u);  // the refused name was never dialled
}

TEST_F(HttpLive, RedirectsAreAnswersUnlessThePolicyFollowsThem) {
  Fixture server("control_plane.py", {"--record", record(), "--answer", "redirect"});
  Client plain(options());
  Result result = fetch(plain, {"POST", server.base() + "/start", {}, "{}"});
  EXPECT_EQ(result.status, 302);
  EXPECT_EQ(result.location, "/elsewhere");
  EXPECT_EQ(testing::recorded_requests(record()).size(), 1u);

  std::vector<std::string> seen;
  ClientOptions follow = options();
  follow.redirect_policy = [&](const Url& target, std::span<const std::string> chain) {
    seen.assign(chain.begin(), chain.end());
    seen.push_back(target.text());
  };
  Client following(follow);
  EXPECT_EQ(fetch(following, {"GET", server.base() + "/start", {{"Authorization", "Bearer x"}}, {}}).status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{server.base() + "/start", server.base() + "/elsewhere"}));
  auto requests = testing::recorded_requests(record());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/elsewhere");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer x");  // same origin: kept

  ClientOptions refuse = options();
  refuse.redirect_policy = [](const Url&, std::span<const std::string>) {
    throw std::runtime_error("too many redirects");
  };
  HttpError refused = failure(Client(refuse), {"GET", server.base() + "/start", {}, {}});
  EXPECT_EQ(refused.kind(), HttpError::Kind::redirect);
  EXPECT_EQ(refused.message(), "too many redirects");
}

TEST_F(HttpLive, BodyBoundCountsEveryByte) {
  Fixture server("control_plane.py", {"--answer", "exact", "--answer", "oversized"});
  Client client(options());
  EXPECT_EQ(fetch(client, {"GET", server.base(), {}, {}}, 262144).body.size(), 262144u);
  HttpError over = failure(client, {"GET", server.base(), {}, {}}, 262144);
  EXPECT_EQ(over.kind(), HttpError::Kind::body_too_large);
  EXPECT_EQ(over.message(), "response exceeded 262144 bytes");
}

TEST_F(HttpLive, WholeRequestTimeOut) {
  Fixture server("control_plane.py", {"--answer", "slow", "--delay", "30"});
  ClientOptions o = options();
  o.request_timeout = std::chrono::milliseconds(300);
  HttpError late = failure(Client(o), {"GET", server.base(), {}, {}});
  EXPECT_EQ(late.kind(), HttpError::Kind::timeout);
  EXPECT_EQ(late.message(), "the request timed out");
}

TEST_F(HttpLive, ConnectionRefused) {
  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  HttpError refused = failure(Client(options()), {"GET", fmt::format("http://127.0.0.1:{}/", port), {}, {}});
  EXPECT_EQ(refused.kind(), HttpError::Kind::connect);
  EXPECT_EQ(refused.message(), fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port));
}

TEST_F(HttpLive, HttpsTrustsTheCompiledInRootsOnly) {
  Fixture trusted("control_plane.py", {"--tls", "ca", "--pki", testing::test_pki()});
  Client client(options());
  EXPECT_EQ(fetch(client, {"GET", trusted.base("https"), {}, {}}).status, 200);
  EXPECT_EQ(fetch(client, {"GET", fmt::format("https://localhost:{}/", trusted.port()), {}, {}}).status, 200);

  // The certificate names 127.0.0.1 and localhost only.
  ClientOptions other_name = options();
  other_name.resolver = [](std::string) -> awaitable<std::vector<Address>> {
    co_return std::vector<Address>{boost::asio::ip::make_address("127.0.0.1")};
  };
  HttpError wrong_name =
      failure(Client(other_name), {"GET", fmt::format("https://wrong.test:{}/", trusted.port()), {}, {}});
  EXPECT_EQ(wrong_name.kind(), HttpError::Kind::tls);
  EXPECT_NE(wrong_name.message().find("certificate verify failed"), std::string::npos) << wrong_name.message();

  // A self-signed certificate fails, even when SSL_CERT_FILE names it: the system settings are never read.
  std::string cert = (dir_ / "self.pem").native();
  Fixture self_signed("control_plane.py", {"--tls", "self-signed", "--cert-out", cert});
  testing::ScopedEnv env({{"SSL_CERT_FILE", cert}, {"SSL_CERT_DIR", dir_.path().native()}});
  HttpError untrusted = failure(Client(options()), {"GET", self_signed.base("https"), {}, {}});
  EXPECT_EQ(untrusted.kind(), HttpError::Kind::tls);
  EXPECT_EQ(untrusted.message(),
            "the TLS handshake with 127.0.0.1 failed: certificate verify failed: self-signed certificate");
}

TEST_F(HttpLive, HttpsOnlyRefusesPlainUrlsBeforeConnecting) {
  Fixture server("control_plane.py", {"--record", record()});
  ClientOptions o = options();
  o.https_only = true;
  HttpError refused = failure(Client(o), {"GET", server.base(), {}, {}});
  EXPECT_EQ(refused.kind(), HttpError::Kind::scheme);
  EXPECT_TRUE(testing::recorded_requests(record()).empty());
}

TEST_F(HttpLive, HttpsThroughAConnectProxy) {
  std::string proxy_log = (dir_ / "proxy.log").native();
  Fixture server("control_plane.py", {"--tls", "ca", "--pki", testing::test_pki(), "--record", record()});
  Fixture proxy("connect_proxy.py", {"--record", proxy_log});
  ClientOptions o = options();
  o.proxies = ProxySettings{std::nullopt, parse_proxy(fmt::format("127.0.0.1:{}", proxy.port())), {}};
  Client client(o);
  EXPECT_EQ(fetch(client, {"POST", server.base("https") + "/api", {}, "hello"}).status, 200);
  EXPECT_EQ(testing::read_lines(proxy_log),
            std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", server.port())});
  ASSERT_EQ(testing::recorded_requests(record()).size(), 1u);
  EXPECT_EQ(testing::recorded_requests(record())[0].body, "hello");
}

// With resolve_proxied_hosts the resolver decides for proxied hosts too: the proxy is asked for a tunnel to
// the address it returned (the certificate is still checked against the name), and a host it refuses is never
// named to the proxy at all.
TEST_F(HttpLive, ResolvedProxiedHostsTunnelToTheCheckedAddressOnly) {
  std::string proxy_log = (dir_ / "proxy.log").native();
  Fixture server("control_plane.py", {"--tls", "ca", "--pki", testing::test_pki(), "--record", record()});
  Fixture proxy("connect_proxy.py", {"--record", proxy_log});
  ClientOptions o = options();
  o.proxies = ProxySettings{std::nullopt, parse_proxy(fmt::format("127.0.0.1:{}", proxy.port())), {}};
  o.resolve_proxied_hosts = true;
  Client client(o);
  EXPECT_EQ(fetch(client, {"GET", fmt::format("https://localhost:{}/api", server.port()), {}, {}}).status, 200);
  EXPECT_EQ(last_resolved_, "localhost");

  HttpError refused = failure(client, {"GET", fmt::format("https://far.test:{}/api", server.port()), {}, {}});
  EXPECT_EQ(refused.kind(), HttpError::Kind::resolve);
  EXPECT_EQ(refused.message(), "far.test is not a name this test resolves");
  EXPECT_EQ(testing::read_lines(proxy_log),
            std::vector<std::string>{fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", server.port())});
  EXPECT_EQ(testing::recorded_requests(record()).size(), 1u);
}

TEST_F(HttpLive, PlainHttpProxyGetsTheAbsoluteFormButNeverForLoopback) {
  std::string proxy_log = (dir_ / "proxy.log").native();
  Fixture server("control_plane.py", {"--record", record()});
  Fixture proxy("connect_proxy.py", {"--record", proxy_log});
  ClientOptions o = options();
  o.proxies = ProxySettings{parse_proxy(fmt::format("http://127.0.0.1:{}", proxy.port())), std::nullopt, {}};
  Client client(o);

  // A name this test cannot resolve: only the proxy can answer it, so nothing is ever sent elsewhere.
  Result proxied = fetch(client, {"POST", "http://far.test/enroll", {}, "body"});
  EXPECT_EQ(proxied.body, "answered by the test proxy");
  EXPECT_EQ(resolver_calls_, 0);

  EXPECT_EQ(fetch(client, {"POST", server.base() + "/direct", {}, "body"}).status, 200);
  EXPECT_EQ(testing::read_lines(proxy_log), std::vector<std::string>{"POST http://far.test/enroll HTTP/1.1"});
  EXPECT_EQ(testing::recorded_requests(record()).size(), 1u);
}

}  // namespace
}  // namespace wardend::http
