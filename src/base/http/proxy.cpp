#include "base/http/proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdlib>

#include "base/http/error.hpp"

namespace wardend::http {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// An empty value is treated as unset, so "https_proxy=" falls through to HTTPS_PROXY below instead
// of hiding it.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The address bytes of an IPv4 or IPv6 text, or nothing.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view text) {
  std::string copy(text);
  std::vector<std::uint8_t> bytes(16);
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    // The result's length marks the family (4 or 16), and NoProxy::matches compares that length
    // before any bits.
    bytes.resize(4);
    return bytes;
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

std::string basic_credentials(std::string_view user_and_password) {
  // Base64 length is 4 characters per started group of 3 bytes: "user:pw" (7 bytes) needs 12
  // characters.
  std::string out(4 * ((user_and_password.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(user_and_password.data()),
                          static_cast<int>(user_and_password.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

}  // namespace

std::string Proxy::authority() const {
  return host_kind == HostKind::ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Proxy parse_proxy(std::string_view text) {
  std::string full(trim(text));
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = urls::parse_uri(full);
  if (!parsed) throw HttpError(HttpError::Kind::config, fmt::format("invalid proxy URL: {}", parsed.error().message()));
  if (parsed->scheme_id() != urls::scheme::http) {
    throw HttpError(HttpError::Kind::config,
                    fmt::format("unsupported proxy scheme \"{}\" (only http:// proxies are supported)",
                                std::string_view(parsed->scheme())));
  }
  // The proxy is reached like any server: parse its host and port with the URL rules.
  urls::url_view view = *parsed;
  // Only the host and port are kept, so the userinfo and any path are left out. An absent port
  // takes http's default of 80.
  std::string host_and_port = fmt::format("http://{}/", std::string_view(view.encoded_host_and_port()));
  Url url = parse_url(host_and_port);
  Proxy proxy{url.host, url.host_kind, url.port, std::nullopt};
  if (view.has_userinfo()) {
    // A user without a password still gives "user:". The plain pair is zeroed as soon as it has
    // been encoded.
    std::string credentials = view.user();
    credentials += ':';
    if (view.has_password()) credentials += view.password();
    proxy.authorization = basic_credentials(credentials);
    std::fill(credentials.begin(), credentials.end(), '\0');
  }
  return proxy;
}

NoProxy NoProxy::parse(std::string_view text) {
  NoProxy out;
  while (!text.empty()) {
    auto comma = text.find(',');
    // Splits on commas, with the last entry running to the end of the text. Empty entries, such as
    // the one in "a,,b", are skipped.
    std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      out.all_ = true;
      continue;
    }
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      auto bytes = address_bytes(entry.substr(0, slash));
      std::string_view bits = entry.substr(slash + 1);
      unsigned prefix = 0;
      bool digits = !bits.empty() && std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (bytes && digits && bits.size() <= 3) {
        prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
        if (prefix <= bytes->size() * 8) out.networks_.push_back({std::move(*bytes), prefix});
      }
      continue;
    }
    if (auto bytes = address_bytes(entry)) {
      unsigned prefix = static_cast<unsigned>(bytes->size() * 8);
      out.networks_.push_back({std::move(*bytes), prefix});
      continue;
    }
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty()) out.names_.push_back(lower(entry));
  }
  return out;
}

bool NoProxy::matches(const Url& url) const {
  if (all_) return true;
  if (url.host_kind == HostKind::name) {
    std::string host = lower(url.host);
    // A name matches itself or any host that ends with it at a label boundary: "example.com"
    // matches "api.example.com" but not "badexample.com".
    return std::any_of(names_.begin(), names_.end(), [&](const std::string& name) {
      return host == name ||
             (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
    });
  }
  auto bytes = address_bytes(url.host);
  if (!bytes) return false;
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& net) {
    // Whole bytes are compared first, then the leading bits of the next byte: prefix 12 gives full
    // 1, rest 4 and mask 0xf0. Prefix 0 matches every address of the same family.
    if (net.bytes.size() != bytes->size()) return false;
    unsigned full = net.prefix / 8, rest = net.prefix % 8;
    if (!std::equal(net.bytes.begin(), net.bytes.begin() + full, bytes->begin())) return false;
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (net.bytes[full] & mask) == ((*bytes)[full] & mask);
  });
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings settings;
  // For https and no_proxy, the lower-case name wins over the upper-case one; http reads only the
  // lower-case name.
  auto https = env("https_proxy");
  if (!https) https = env("HTTPS_PROXY");
  if (https) settings.https = parse_proxy(*https);
  if (auto http = env("http_proxy")) settings.http = parse_proxy(*http);
  auto no_proxy = env("no_proxy");
  if (!no_proxy) no_proxy = env("NO_PROXY");
  if (no_proxy) settings.no_proxy = NoProxy::parse(*no_proxy);
  return settings;
}

const Proxy* ProxySettings::select(const Url& url) const {
  const auto& proxy = url.https ? https : http;
  if (!proxy) return nullptr;
  if (!url.https && is_loopback(url)) return nullptr;
  if (no_proxy.matches(url)) return nullptr;
  return &*proxy;
}

}  // namespace wardend::http
