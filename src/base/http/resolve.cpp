/*
 * Looks host names up with getaddrinfo and converts each IPv4 or IPv6 answer to an Asio address.
 * system_resolve runs that blocking lookup through async::run_blocking and removes repeated
 * addresses. It also turns a lookup failure into an HttpError of kind resolve.
 */
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/blocking.hpp"
#include "base/http/client.hpp"

namespace wardend::http {

std::vector<Address> lookup_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One answer per address: without a socket type getaddrinfo repeats each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // errno is read at once, before any other call can change it, and only for EAI_SYSTEM.
  if (rc != 0) throw LookupFailure{rc, rc == EAI_SYSTEM ? errno : 0};
  std::vector<Address> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id is kept so that a link-local IPv6 address still names its interface.
      out.emplace_back(boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

// Keeps the first occurrence of each address, so [A, B, A] becomes [A, B] in the resolver's order.
std::vector<Address> lookup_distinct(const std::string& host) {
  std::vector<Address> all;
  try {
    all = lookup_addresses(host);
  } catch (const LookupFailure& f) {
    // EAI_SYSTEM carries its cause in errno, which gai_strerror cannot describe.
    std::string reason = f.code == EAI_SYSTEM ? std::strerror(f.os_error) : ::gai_strerror(f.code);
    throw HttpError(HttpError::Kind::resolve, fmt::format("failed to resolve {}: {}", host, reason));
  }
  std::vector<Address> out;
  for (const auto& address : all) {
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace

awaitable<std::vector<Address>> system_resolve(std::string host) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such a lambda twice (its string with it).
  auto job = [host = std::move(host)] { return lookup_distinct(host); };
  std::vector<Address> addresses = co_await async::run_blocking(std::move(job));
  co_return addresses;
}

}  // namespace wardend::http
