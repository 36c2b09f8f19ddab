// The bearer-token side of the registry protocol: reading a registry's challenge, deciding whether the token
// realm it names may be asked at all, and the token request's URL. Pure text work; the exchange itself is in
// registry.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wardend::image {

// What a "Bearer" challenge offers; each parameter absent when the challenge does not name it.
struct BearerChallenge {
  std::optional<std::string> realm;
  std::optional<std::string> service;
  std::optional<std::string> scope;

  friend bool operator==(const BearerChallenge&, const BearerChallenge&) = default;
};

// The parameters of a WWW-Authenticate value that uses the bearer scheme, spelt "Bearer" or "bearer" only;
// none for any other scheme (Basic, "BEARER", no blank after the scheme). Pieces are split at commas outside
// double quotes; names are matched without regard to ASCII case; a later parameter replaces an earlier one.
std::optional<BearerChallenge> parse_bearer_challenge(std::string_view header);

// The last two labels of a host name ("b.c" for "a.b.c"); none for an IP address or a single-label name.
// Deliberately no public-suffix list: hosts under one two-label suffix count as one registrant.
std::optional<std::string> registrable_suffix(std::string_view host);

// Whether a token may be asked of `realm` on behalf of `registry` (the API host, maybe with ":port"): an
// https URL with a host and no user information, whose host is the registry's own or shares its
// registrable suffix. The registry names the realm, so without this check a registry could point the daemon
// at any URL at all.
bool realm_allowed(std::string_view realm, std::string_view registry);

// The token request: the realm with "service" and then "scope" appended as form-encoded query pairs (each only
// when the challenge has it), after any query the realm already holds. The realm must parse (realm_allowed has
// accepted it).
std::string token_url(std::string_view realm, const BearerChallenge& challenge);

}  // namespace wardend::image
