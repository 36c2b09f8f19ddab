#include "image/registry.hpp"

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/json/read.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "image/auth.hpp"
#include "image/guard.hpp"

namespace wardend::image {

namespace {

// The standard reason phrases (IANA's registry as HTTP libraries carry it), not whatever the peer sent.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// A header value the way the registry's answers are read: only visible ASCII (blank included) and tabs.
std::optional<std::string> visible_header(const http::Response& response, std::string_view name) {
  auto value = response.header(name);
  if (!value) return std::nullopt;
  bool visible = std::all_of(value->begin(), value->end(),
                             [](unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
  if (!visible) return std::nullopt;
  return std::string(*value);
}

// The host as the URL holds it: an IPv6 address in its brackets.
std::string url_host_text(const http::Url& url) {
  return url.host_kind == http::HostKind::ipv6 ? fmt::format("[{}]", url.host) : url.host;
}

// The token of a token answer: "token" when the document has it, else "access_token"; a string either way.
std::string token_from(std::string_view body) {
  json::Value document;
  try {
    document = json::parse(body);
  } catch (const json::ReadError& e) {
    throw ImageError::registry(fmt::format("unparseable token response: {}", e.message()));
  }
  const json::Value* token = document.find("token");
  if (token == nullptr) token = document.find("access_token");
  if (token == nullptr || token->kind() != json::Kind::string) {
    throw ImageError::registry("the token response carried no token");
  }
  return token->as_string();
}

}  // namespace

http::ClientOptions registry_client_options() {
  http::ClientOptions options;
  // One limit from connecting to the last body byte: the connect limit is no shorter than the whole.
  options.connect_timeout = std::chrono::seconds(60);
  options.request_timeout = std::chrono::seconds(60);
  // Registry traffic never leaves TLS, not even when a registry redirects to a plain http:// URL.
  options.https_only = true;
  options.resolver = guarded_resolve;
  // Behind a proxy too: the registry, every redirect target and the token realm are resolved and refused here,
  // and the proxy is asked for a tunnel to an address the guard let through, never for a name.
  options.resolve_proxied_hosts = true;
  options.redirect_policy = registry_redirect_policy;
  options.user_agent = std::string(registry_user_agent);
  return options;
}

RegistryClient make_registry_client() {
  try {
    return std::make_shared<const http::Client>(registry_client_options());
  } catch (const http::HttpError& e) {
    throw ImageError::registry(e.message());
  }
}

awaitable<RegistryResponse> send_registry_request(RegistryClient client, std::string url,
                                                  std::optional<std::string> accept,
                                                  std::optional<std::string> token,
                                                  std::optional<std::chrono::milliseconds> progress_limit) {
  http::Url parsed;
  try {
    parsed = http::parse_url(url);
  } catch (const http::HttpError& e) {
    throw ImageError::registry(fmt::format("bad url {}: {}", url, e.message()));
  }
  std::string host = url_host_text(parsed);
  if (is_blocked_host(host)) {
    throw ImageError::registry(fmt::format("refusing to fetch from {}: not a permitted registry address", host));
  }

  http::Request request;
  request.url = url;
  if (accept) request.headers.push_back({"Accept", *accept});
  if (token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
  request.progress_timeout = progress_limit;
  // Never throw from a coroutine's catch block (g++ 12): keep the message, leave the handler, then throw.
  std::optional<http::Response> response;
  std::optional<std::string> failure;
  try {
    http::Response sent = co_await client->send(request);
    response.emplace(std::move(sent));
  } catch (const http::HttpError& e) {
    failure = e.message();
  }
  if (failure) throw ImageError::registry(fmt::format("{}: {}", url, *failure));
  RegistryResponse out;
  out.status = response->status();
  out.content_type = visible_header(*response, "Content-Type");
  out.challenge = visible_header(*response, "WWW-Authenticate");
  out.body = std::move(response);
  co_return out;
}

namespace {
// The Content-Length of `response` when it holds one plain decimal number.
std::optional<std::uint64_t> announced_length(const http::Response& response) {
  for (const auto& header : response.headers()) {
    if (!boost::beast::iequals(header.name, "Content-Length")) continue;
    std::uint64_t value = 0;
    const char* end = header.value.data() + header.value.size();
    auto [at, ec] = std::from_chars(header.value.data(), end, value);
    if (ec != std::errc() || at != end || header.value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}
}  // namespace

namespace {

ImageError bound_exceeded(std::string_view what, std::uint64_t bound) {
  return ImageError::integrity(fmt::format("{} exceeds its {}-byte bound", what, bound));
}

// A 2xx answer whose Content-Length, when it has one, is within `bound`: a body announced larger is refused
// before a byte of it is read, instead of after `bound` bytes of bandwidth (and, for a layer, of disk).
void require_success_within(const RegistryResponse& response, std::uint64_t bound, std::string_view what) {
  if (response.status < 200 || response.status > 299) {
    throw ImageError::registry(
        fmt::format("registry answered {} {}", response.status, reason_phrase(response.status)));
  }
  if (auto announced = announced_length(*response.body); announced && *announced > bound) {
    throw bound_exceeded(what, bound);
  }
}

// The next piece of the body into `out` (0 at its end), counted into `total`, which may not pass `bound`.
// `what` belongs to the caller's frame.
awaitable<std::size_t> read_piece(http::Response* body, std::span<char> out, std::uint64_t* total,
                                  std::uint64_t bound, std::string_view what) {
  std::size_t n = 0;
  std::optional<std::string> failure;
  try {
    n = co_await body->read_some(out);
  } catch (const http::HttpError& e) {
    failure = e.message();
  }
  if (failure) throw ImageError::registry(fmt::format("truncated response: {}", *failure));
  if (*total + n > bound) throw bound_exceeded(what, bound);
  *total += n;
  co_return n;
}

// The final answer of a GET with the bearer-token dance, its status not yet looked at and its body unread.
awaitable<RegistryResponse> registry_answer(RegistryClient client, std::string url, std::string registry,
                                            std::optional<std::string> accept,
                                            std::optional<std::chrono::milliseconds> progress_limit) {
  RegistryResponse first = co_await send_registry_request(client, url, accept, std::nullopt, progress_limit);
  if (first.status != 401) co_return first;

  std::optional<BearerChallenge> challenge;
  if (first.challenge) challenge = parse_bearer_challenge(*first.challenge);
  if (!challenge || !challenge->realm) {
    throw ImageError::registry(fmt::format("{} refused us and offered no bearer challenge we understand", url));
  }
  const std::string realm = *challenge->realm;
  if (!realm_allowed(realm, registry)) {
    throw ImageError::registry(
        fmt::format("refusing to authenticate to {}, which does not belong to {}", log::quote(realm), registry));
  }
  first.body.reset();  // the 401's connection is of no further use

  std::string token_request = token_url(realm, *challenge);
  RegistryResponse token_answer = co_await send_registry_request(client, token_request, std::nullopt, std::nullopt);
  RegistryBody token_body =
      co_await read_registry_response(std::move(token_answer), document_body_bound, "token response");
  std::string token = token_from(token_body.bytes);

  RegistryResponse retried = co_await send_registry_request(client, url, accept, token, progress_limit);
  co_return retried;
}

// A SHA-256 computed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw Error("SHA-256 is not available from OpenSSL");
    }
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(ctx_); }

  void update(std::span<const char> bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw Error("SHA-256 is not available from OpenSSL");
  }
  // The lower-case hex digest; the object is spent.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &length) != 1) throw Error("SHA-256 is not available from OpenSSL");
    return hex_text(std::span<const unsigned char>(md, length));
  }

  static std::string hex_text(std::span<const unsigned char> md) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(md.size() * 2);
    for (unsigned char c : md) {
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The checks of `verify_digest` on a hash already computed.
void check_digest(std::string_view digest, const std::string& actual) {
  if (!digest.starts_with("sha256:")) {
    throw ImageError::integrity(fmt::format("unsupported digest algorithm in {}", log::quote(digest)));
  }
  std::string_view expected = digest.substr(7);
  bool same = expected.size() == actual.size() &&
              std::equal(expected.begin(), expected.end(), actual.begin(), [](char a, char b) {
                auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                return lower(a) == b;
              });
  if (!same) throw ImageError::integrity(fmt::format("content does not match {}: got sha256:{}", digest, actual));
}

// Large enough that the hop to the blocking pool per piece costs nothing next to the piece, small enough that
// two of them are all a pull holds.
constexpr std::size_t blob_piece = 1 << 20;

// Where a layer goes while it arrives: its file, its running hash and the two pieces, one being written while
// the other fills. Shared with the write job, which may outlive a cancelled fetch.
struct BlobSink {
  fs::UniqueFd fd;
  Sha256 hash;
  std::array<std::vector<char>, 2> pieces;

  void write(std::size_t which, std::size_t length) {
    std::span<const char> bytes(pieces[which].data(), length);
    hash.update(bytes);
    try {
      fs::write_all(fd.get(), std::as_bytes(bytes));
    } catch (const fs::OsError& e) {
      throw ImageError::io(e.errnum());
    }
  }
};

fs::UniqueFd unnamed_file(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fs::UniqueFd(fd);
  // EOPNOTSUPP: a filesystem without O_TMPFILE; EISDIR: a kernel that does not know the flag and sees only the
  // O_DIRECTORY inside it. The name lives for two calls; a crash between them leaves it in the pull's staging
  // tree, which goes when the pull fails and is swept at start.
  if (errno != EOPNOTSUPP && errno != EISDIR) throw ImageError::io(errno);
  const std::filesystem::path named = directory / fmt::format(".blob-{}", Uuid::random_v4());
  fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) throw ImageError::io(errno);
  fs::UniqueFd file(fd);
  if (::unlink(named.c_str()) != 0) throw ImageError::io(errno);
  return file;
}

// Fills `out` from the body; fewer bytes only at its end.
awaitable<std::size_t> fill_piece(http::Response* body, std::span<char> out, std::uint64_t* total,
                                  std::string_view what) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::size_t n = co_await read_piece(body, out.subspan(filled), total, blob_body_bound, what);
    if (n == 0) break;
    filled += n;
  }
  co_return filled;
}

}  // namespace

awaitable<RegistryBody> read_registry_response(RegistryResponse response, std::uint64_t bound, std::string what) {
  require_success_within(response, bound, what);
  RegistryBody out;
  out.content_type = std::move(response.content_type);
  // Room for the announced length at once: grown by doubling, a large body is copied again at every step into
  // fresh pages.
  if (auto announced = announced_length(*response.body)) out.bytes.reserve(static_cast<std::size_t>(*announced));
  std::vector<char> chunk(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = co_await read_piece(&*response.body, std::span<char>(chunk), &total, bound, what);
    if (n == 0) break;
    out.bytes.append(chunk.data(), n);
  }
  co_return out;
}

awaitable<RegistryBody> registry_get(RegistryClient client, std::string url, std::string registry,
                                     std::optional<std::string> accept, std::uint64_t bound, std::string what) {
  RegistryResponse answer = co_await registry_answer(client, url, registry, accept, std::nullopt);
  RegistryBody body = co_await read_registry_response(std::move(answer), bound, what);
  co_return body;
}

awaitable<std::string> fetch_blob(RegistryClient client, std::string api_host, std::string repository,
                                  std::string digest, std::uint64_t bound, std::string what) {
  std::string url = fmt::format("https://{}/v2/{}/blobs/{}", api_host, repository, digest);
  std::string named = fmt::format("{} {}", what, digest);
  RegistryBody body = co_await registry_get(client, url, api_host, std::nullopt, bound, named);
  verify_digest(body.bytes, digest);
  co_return std::move(body.bytes);
}

awaitable<BlobFile> fetch_blob_to_file(RegistryClient client, std::string api_host, std::string repository,
                                       std::string digest, std::filesystem::path directory,
                                       std::chrono::milliseconds progress_limit) {
  std::string url = fmt::format("https://{}/v2/{}/blobs/{}", api_host, repository, digest);
  RegistryResponse answer = co_await registry_answer(client, url, api_host, std::nullopt, progress_limit);
  const std::string what = fmt::format("layer {}", digest);
  require_success_within(answer, blob_body_bound, what);
  auto sink = std::make_shared<BlobSink>();
  sink->fd = unnamed_file(directory);
  for (auto& piece : sink->pieces) piece.resize(blob_piece);

  std::uint64_t total = 0;
  std::size_t current = 0;
  std::size_t filled = co_await fill_piece(&*answer.body, sink->pieces[0], &total, what);
  while (filled > 0) {
    // The piece is hashed and written on the blocking pool while the next one arrives.
    auto write = [sink, current, filled] { sink->write(current, filled); };
    auto written = async::run_blocking_to_end(std::move(write));
    std::size_t next = 0;
    std::exception_ptr failure;
    try {
      next = co_await fill_piece(&*answer.body, sink->pieces[1 - current], &total, what);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await std::move(written);
    if (failure) std::rethrow_exception(failure);
    current = 1 - current;
    filled = next;
  }
  std::string actual = sink->hash.hex();
  check_digest(digest, actual);
  co_return BlobFile{std::move(sink->fd), total, std::move(actual)};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available from OpenSSL");
  }
  return Sha256::hex_text(std::span<const unsigned char>(md, length));
}

void verify_digest(std::string_view bytes, std::string_view digest) {
  if (!digest.starts_with("sha256:")) {
    throw ImageError::integrity(fmt::format("unsupported digest algorithm in {}", log::quote(digest)));
  }
  check_digest(digest, sha256_hex(bytes));
}

std::vector<http::Address> keep_permitted_addresses(std::string_view name, std::vector<http::Address> addresses) {
  std::vector<http::Address> kept;
  for (const auto& address : addresses) {
    // The guard reads text without a zone: a scoped IPv6 address is judged by its address alone, never let
    // through because "%eth0" made it unreadable.
    std::string text = address.is_v6() ? boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string()
                                       : address.to_string();
    if (!is_blocked_host(text)) kept.push_back(address);
  }
  if (kept.empty()) {
    throw http::HttpError(http::HttpError::Kind::resolve,
                          fmt::format("{} resolves only to blocked internal/metadata addresses", name));
  }
  return kept;
}

awaitable<std::vector<http::Address>> guarded_resolve(std::string name) {
  std::vector<http::Address> addresses = co_await http::system_resolve(name);
  co_return keep_permitted_addresses(name, std::move(addresses));
}

void registry_redirect_policy(const http::Url& target, std::span<const std::string> chain) {
  if (chain.size() >= redirect_chain_limit) {
    throw http::HttpError(http::HttpError::Kind::redirect, "too many redirects");
  }
  if (target.host.empty()) return;
  std::string host = url_host_text(target);
  if (is_blocked_host(host)) {
    throw http::HttpError(http::HttpError::Kind::redirect,
                          fmt::format("refusing a redirect to a blocked host: {}", host));
  }
}

}  // namespace wardend::image
