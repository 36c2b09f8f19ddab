#include "image/guard.hpp"

#include <optional>

namespace wardend::image {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted decimal: four numbers of one to three digits, each at most 255, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return octets;
}

using Groups = std::array<std::uint16_t, 8>;

// Colon-separated groups of one to four hexadecimal digits, the last one possibly a dotted-decimal IPv4
// address (when `last` says this run ends the address). Appends to `out`; false when malformed or too long.
bool parse_group_run(std::string_view run, bool last, std::array<std::uint16_t, 8>& out, std::size_t& count) {
  if (run.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = run.find(':', pos);
    std::string_view part = run.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    bool final_part = end == std::string_view::npos;
    if (final_part && last && part.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(part);
      if (!v4 || count + 2 > 8) return false;
      out[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      out[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      return true;
    }
    if (part.empty() || part.size() > 4 || count >= 8) return false;
    unsigned value = 0;
    for (char c : part) {
      int h = hex_value(c);
      if (h < 0) return false;
      value = (value << 4) | static_cast<unsigned>(h);
    }
    out[count++] = static_cast<std::uint16_t>(value);
    if (final_part) return true;
    pos = end + 1;
  }
}

// The standard text form: groups, at most one "::" standing for one or more zero groups, an optional
// dotted-decimal tail; no zone suffix.
std::optional<Groups> parse_ipv6(std::string_view text) {
  Groups head{};
  Groups tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_group_run(text, true, head, head_count) || head_count != 8) return std::nullopt;
    return head;
  }
  std::string_view before = text.substr(0, gap);
  std::string_view after = text.substr(gap + 2);
  if (!parse_group_run(before, false, head, head_count)) return std::nullopt;
  if (!parse_group_run(after, true, tail, tail_count)) return std::nullopt;
  if (head_count + tail_count > 7) return std::nullopt;
  Groups groups{};
  for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  return groups;
}

std::array<std::uint8_t, 4> last_32_bits(const Groups& g) {
  return {static_cast<std::uint8_t>(g[6] >> 8), static_cast<std::uint8_t>(g[6] & 0xff),
          static_cast<std::uint8_t>(g[7] >> 8), static_cast<std::uint8_t>(g[7] & 0xff)};
}

bool is_blocked_ipv6(const Groups& g) {
  bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  // The unspecified address and loopback.
  if (first_five_zero && g[5] == 0 && g[6] == 0 && (g[7] == 0 || g[7] == 1)) return true;
  if ((g[0] & 0xfe00) == 0xfc00) return true;  // unique local
  if ((g[0] & 0xffc0) == 0xfe80) return true;  // link-local
  // IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) forms reach the embedded address.
  if (first_five_zero && (g[5] == 0 || g[5] == 0xffff)) return is_blocked_ipv4(last_32_bits(g));
  // The NAT64 well-known prefix translates to the embedded address as well.
  if (g[0] == 0x0064 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) {
    return is_blocked_ipv4(last_32_bits(g));
  }
  return false;
}

// The host part of the text: inside brackets, or before a numeric port when the text has exactly one colon.
std::string_view host_part(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    return text.substr(0, text.find(']'));
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return text;
  std::string_view left = text.substr(0, colon);
  std::string_view right = text.substr(colon + 1);
  if (left.find(':') != std::string_view::npos || right.empty()) return text;
  for (char c : right) {
    if (!is_digit(c)) return text;
  }
  return left;
}

}  // namespace

bool is_blocked_ipv4(std::array<std::uint8_t, 4> o) {
  auto [a, b, c, d] = o;
  if (a == 0 || a == 10 || a == 127) return true;        // this network, private, loopback
  if (a == 169 && b == 254) return true;                 // link-local, the metadata address among them
  if (a == 172 && (b & 0xf0) == 16) return true;         // private 172.16/12
  if (a == 192 && b == 168) return true;                 // private
  if (a == 192 && b == 0 && c == 0) return true;         // IETF protocol assignments
  if (a == 100 && (b & 0xc0) == 64) return true;         // shared address space 100.64/10
  if ((a & 0xf0) == 224) return true;                    // multicast
  if ((a & 0xf0) == 240) return true;                    // reserved
  if (a == 255 && b == 255 && c == 255 && d == 255) return true;  // broadcast
  if (a == 168 && b == 63 && c == 129 && d == 16) return true;    // a cloud platform endpoint
  return false;
}

bool is_blocked_host(std::string_view text) {
  std::string_view host = host_part(text);
  if (equals_ascii_nocase(host, "localhost") || equals_ascii_nocase(host, metadata_host_name)) return true;
  if (host.size() <= 15) {
    if (auto v4 = parse_ipv4(host)) return is_blocked_ipv4(*v4);
  }
  if (auto v6 = parse_ipv6(host)) return is_blocked_ipv6(*v6);
  return false;
}

}  // namespace wardend::image
