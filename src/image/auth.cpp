/*
 * Prepares a bearer-token fetch for an image registry. parse_bearer_challenge reads realm, service
 * and scope from a challenge header; realm_allowed accepts the realm only over https to the
 * registry's host or a host sharing its last two labels; token_url appends service and scope to
 * the realm as form-encoded query pairs.
 */
#include "image/auth.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

namespace wardend::image {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  // The 16-byte buffer fits either family; a host that parses as IPv4 or IPv6 counts as an
  // address.
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+", every other byte
// is percent-encoded.
void form_encode(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
}

}  // namespace

std::optional<BearerChallenge> parse_bearer_challenge(std::string_view header) {
  std::string_view text = trim(header);
  // Only these two spellings are accepted, and the blank is part of the prefix, so a bare "Bearer"
  // gives nothing.
  if (!text.starts_with("Bearer ") && !text.starts_with("bearer ")) return std::nullopt;
  text.remove_prefix(7);

  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  // Each '"' toggles quoting and commas inside quotes do not split, so
  // scope="repository:a/b:pull,push" stays one piece.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));

  BearerChallenge challenge;
  for (std::string_view piece : pieces) {
    auto eq = piece.find('=');
    // Pieces without '=' are skipped, unknown names ignored, and a repeated name keeps its last
    // value.
    if (eq == std::string_view::npos) continue;
    std::string name(trim(piece.substr(0, eq)));
    for (char& c : name) c = ascii_lower(c);
    std::string_view value = trim(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (name == "realm") {
      challenge.realm = std::string(value);
    } else if (name == "service") {
      challenge.service = std::string(value);
    } else if (name == "scope") {
      challenge.scope = std::string(value);
    }
  }
  return challenge;
}

// "a.b.example.com" gives "example.com"; empty labels from ".." or a trailing dot are skipped, and
// single labels or IP addresses give none.
std::optional<std::string> registrable_suffix(std::string_view host) {
  std::string text(host);
  if (is_ip_address(text)) return std::nullopt;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (i > start) labels.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (labels.size() < 2) return std::nullopt;
  return std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
}

bool realm_allowed(std::string_view realm, std::string_view registry) {
  auto parsed = boost::urls::parse_uri(realm);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (!iequals(url.scheme(), "https")) return false;
  if (url.has_userinfo() || !url.has_authority()) return false;
  std::string host = url.host_address();  // an IPv6 address without its brackets, percent-decoded
  if (host.empty()) return false;

  // The registry text is cut at its first ':', so "registry.example.com:5000" compares as
  // "registry.example.com".
  std::string_view registry_host = registry.substr(0, registry.find(':'));
  if (iequals(host, registry_host)) return true;
  // Realm host auth.example.com against registry.example.com: both suffixes are "example.com", so
  // the realm is allowed; hosts without a suffix pass only by exact match.
  auto realm_suffix = registrable_suffix(host);
  auto registry_suffix = registrable_suffix(registry_host);
  return realm_suffix && registry_suffix && iequals(*realm_suffix, *registry_suffix);
}

std::string token_url(std::string_view realm, const BearerChallenge& challenge) {
  boost::urls::url url(realm);
  std::string pairs;
  auto add = [&pairs](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    if (!pairs.empty()) pairs += '&';
    pairs += name;
    pairs += '=';
    form_encode(pairs, *value);
  };
  add("service", challenge.service);
  add("scope", challenge.scope);
  if (pairs.empty()) return std::string(url.buffer());
  std::string query(url.encoded_query());
  if (!query.empty()) query += '&';
  query += pairs;
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

}  // namespace wardend::image
