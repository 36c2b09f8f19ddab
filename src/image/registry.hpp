// The registry client: every byte the image pull asks of a registry goes through here. One HTTPS client per
// pull (`make_registry_client`), whose name resolver and redirect policy keep it away from internal addresses;
// GETs with an optional Accept header and bearer token; documents read whole up to a bound; the bearer-token
// dance (401 with a challenge, a token from an approved realm, one retry); blob fetches checked against their
// digest, a layer streamed to an unnamed file while it is hashed, so that memory does not grow with its size.
//
// Nothing is kept between calls: no token cache, no connection (the HTTP client pools nothing). The client is
// shared by pointer so that a request in flight keeps it alive. Failures are returned as ImageError, never
// logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fs.hpp"
#include "base/http/client.hpp"
#include "image/error.hpp"

namespace wardend::image {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using RegistryClient = std::shared_ptr<const http::Client>;

// The daemon's name and the version the build stamps on everything else it reports.
inline constexpr std::string_view registry_user_agent = "tarnwick-daemon/" WARDEND_VERSION;
inline constexpr std::uint64_t document_body_bound = 4194304;  // manifests, indexes, configs, token answers
inline constexpr std::uint64_t blob_body_bound = 2147483648;   // layer blobs
// A layer's body is ended by this long without a byte, not by the request limit: on a slow link a large layer
// takes longer than any fixed limit and still arrives.
inline constexpr std::chrono::milliseconds blob_progress_limit = std::chrono::seconds(60);
inline constexpr std::size_t redirect_chain_limit = 5;        // URLs in one chain: four redirects are followed

// The settings of every registry client: the User-Agent above, 60 s for each request from connecting until the
// body has been read (a layer's body: until `blob_progress_limit` passes without data), `guarded_resolve`, `registry_redirect_policy`, the compiled-in roots, proxies from the
// environment, https:// only (a redirect to http:// is refused).
http::ClientOptions registry_client_options();

// A client with those settings. When they cannot be used, ImageError (Registry) with the builder's message:
// there is no fall-back to a client without them.
RegistryClient make_registry_client();

// One answer whose body is still to be read.
struct RegistryResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;  // the first Content-Type, when it is visible ASCII and tabs only
  std::optional<std::string> challenge;     // the first WWW-Authenticate, same rule
  std::optional<http::Response> body;
};

// A body read whole.
struct RegistryBody {
  std::optional<std::string> content_type;
  std::string bytes;
};

// One GET of `url` (after the guard has passed its host), with Accept and "Authorization: Bearer <token>"
// when given, its body under `progress_limit` when given (else under the request limit). Errors: "bad url {url}: {why}", "refusing to fetch from {host}: not a permitted registry address",
// "{url}: {client's message}" (connection, TLS, resolution, a refused redirect, the time limit).
awaitable<RegistryResponse> send_registry_request(RegistryClient client, std::string url,
                                                  std::optional<std::string> accept,
                                                  std::optional<std::string> token,
                                                  std::optional<std::chrono::milliseconds> progress_limit = {});

// The body of a 2xx answer, at most `bound` bytes. Errors: "registry answered {status} {reason}" (body unread),
// Integrity "{what} exceeds its {bound}-byte bound" (before a byte of the body is read when its Content-Length
// announces more), "truncated response: {why}".
awaitable<RegistryBody> read_registry_response(RegistryResponse response, std::uint64_t bound,
                                               std::string what = "response");

// GET with the bearer-token dance: a 401 with a usable challenge whose realm `realm_allowed` accepts for
// `registry` (the API host the URL was built with, port included) is answered by an anonymous token request and
// one retry with the token. `what` names the body in the bound's refusal.
awaitable<RegistryBody> registry_get(RegistryClient client, std::string url, std::string registry,
                                     std::optional<std::string> accept, std::uint64_t bound,
                                     std::string what = "response");

// The bytes of one blob read whole (the image configuration), bounded by `bound` and checked against `digest`.
// `api_host` is the registry's API host (the default registry's name already replaced), with its port when it
// has one. The bound's refusal names it as `what` followed by the digest: "image config sha256:… exceeds its
// 4194304-byte bound".
awaitable<std::string> fetch_blob(RegistryClient client, std::string api_host, std::string repository,
                                  std::string digest, std::uint64_t bound = document_body_bound,
                                  std::string what = "blob");

// A layer blob in a file of some directory's filesystem that no name leads to: it takes disk space there while
// open and vanishes with its descriptor. Made with O_TMPFILE where the filesystem has it, so that it vanishes
// whatever happens to the process; elsewhere (NFS, CIFS, overlayfs before Linux 6.6) a fresh name in the
// directory, unlinked as soon as it is open, which only a crash between the two calls can leave behind. Read it
// with pread from offset 0; linking it a name through /proc/self/fd fails (ENOENT) when it was made the second
// way.
struct BlobFile {
  fs::UniqueFd fd;
  std::uint64_t size = 0;
  std::string sha256;  // its SHA-256 as lower-case hex
};

// One layer blob as `fetch_blob` fetches it, but written to a BlobFile in `directory` as it arrives (hashed on
// the way, written a MiB at a time on the blocking pool while the next MiB is read), bounded by
// `blob_body_bound` (a larger announced length refused before the file is made), its body ended after
// `progress_limit` without data. Same errors as `fetch_blob` (the blob named "layer"), and Io when the file
// cannot be made or written.
awaitable<BlobFile> fetch_blob_to_file(RegistryClient client, std::string api_host, std::string repository,
                                       std::string digest, std::filesystem::path directory,
                                       std::chrono::milliseconds progress_limit = blob_progress_limit);

// Integrity errors: "unsupported digest algorithm in {digest, quoted}" for anything but "sha256:",
// "content does not match {digest}: got sha256:{hex}".
void verify_digest(std::string_view bytes, std::string_view digest);

// The lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// The name resolver of registry clients: the system resolver on the blocking pool, then only the addresses
// the guard permits, in order; "{name} resolves only to blocked internal/metadata addresses" when none is left.
awaitable<std::vector<http::Address>> guarded_resolve(std::string name);

// The filtering half of `guarded_resolve`, over addresses already resolved.
std::vector<http::Address> keep_permitted_addresses(std::string_view name, std::vector<http::Address> addresses);

// The redirect policy of registry clients: at most four redirects per chain, none to a blocked host.
void registry_redirect_policy(const http::Url& target, std::span<const std::string> chain);

}  // namespace wardend::image
