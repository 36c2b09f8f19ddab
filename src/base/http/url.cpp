#include "base/http/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

#include "base/http/error.hpp"

namespace wardend::http {

namespace urls = boost::urls;

namespace {

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

Url from_view(const urls::url_view& view) {
  Url url;
  switch (view.scheme_id()) {
    case urls::scheme::https: url.https = true; break;
    case urls::scheme::http: url.https = false; break;
    default:
      throw HttpError(HttpError::Kind::url,
                      fmt::format("unsupported URL scheme \"{}\"", std::string_view(view.scheme())));
  }
  switch (view.host_type()) {
    case urls::host_type::ipv4:
      url.host_kind = HostKind::ipv4;
      url.host = view.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      url.host_kind = HostKind::ipv6;
      url.host = view.host_ipv6_address().to_string();
      break;
    case urls::host_type::name:
      url.host_kind = HostKind::name;
      url.host = view.host_name();
      // A name goes to the resolver and into TLS as it stands: keep to the characters a DNS name can hold, so
      // that a percent-decoded NUL or space can never reach either.
      if (url.host.empty()) throw HttpError(HttpError::Kind::url, "the URL names no host");
      if (!std::all_of(url.host.begin(), url.host.end(), is_name_char)) {
        throw HttpError(HttpError::Kind::url, "the URL's host is not a valid host name");
      }
      break;
    default: throw HttpError(HttpError::Kind::url, "the URL names no usable host");
  }

  url.port = url.https ? 443 : 80;
  if (view.has_port() && !view.port().empty()) {
    std::string_view text = view.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
      throw HttpError(HttpError::Kind::url, fmt::format("invalid port \"{}\" in the URL", text));
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  std::string_view path = view.encoded_path();
  // After an authority the path is empty or begins with "/". Boost.URL 1.81 lets an IPv4 address swallow the
  // start of a longer host ("127.0.0.1.example" parses as 127.0.0.1 followed by the path ".example"): such a
  // URL is refused rather than sent somewhere its text does not say.
  if (!path.empty() && path.front() != '/') throw HttpError(HttpError::Kind::url, "invalid URL: malformed host");
  url.target = path.empty() ? std::string("/") : std::string(path);
  if (view.has_query()) {
    url.target += '?';
    url.target += std::string_view(view.encoded_query());
  }
  return url;
}

}  // namespace

std::string Url::authority(bool always_port) const {
  std::string out = host_kind == HostKind::ipv6 ? fmt::format("[{}]", host) : host;
  if (always_port || port != (https ? 443 : 80)) out += fmt::format(":{}", port);
  return out;
}

std::string Url::text() const { return fmt::format("{}://{}{}", https ? "https" : "http", authority(), target); }

Url parse_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw HttpError(HttpError::Kind::url, fmt::format("invalid URL: {}", parsed.error().message()));
  return from_view(*parsed);
}

Url resolve_url(const Url& base, std::string_view location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref)
    throw HttpError(HttpError::Kind::redirect, fmt::format("invalid redirect location: {}", ref.error().message()));
  urls::url base_url(base.text());
  urls::url dest;
  auto resolved = urls::resolve(base_url, *ref, dest);
  if (!resolved) {
    throw HttpError(HttpError::Kind::redirect,
                    fmt::format("invalid redirect location: {}", resolved.error().message()));
  }
  return from_view(dest);
}

std::string redact_url(std::string_view text) {
  // Userinfo cannot hold an unescaped "/", "?", "#" or "@", so in every URL that has one it ends at the last
  // "@" before the path; the same cut also cleans text that does not parse.
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  auto start = scheme_end + 3;
  auto end = text.find_first_of("/?#", start);
  auto authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

bool is_loopback(const Url& url) {
  switch (url.host_kind) {
    case HostKind::name: {
      std::string lower = url.host;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      return lower == "localhost";
    }
    case HostKind::ipv4: return url.host.starts_with("127.");
    case HostKind::ipv6: return url.host == "::1";
  }
  return false;
}

}  // namespace wardend::http
