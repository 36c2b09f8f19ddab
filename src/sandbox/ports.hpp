// Where a process workspace listens: chosen by the tier at start, read by the process tier for each open.
#pragma once

#include <cstdint>
#include <variant>

namespace wardend::sandbox {

// How a process workspace gets its port: none, one fixed port on 127.0.0.1 (one workspace at a time), or
// the lowest free port of an inclusive range on 127.0.0.1.
struct PortSource {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Fixed {
    std::uint16_t port = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Range {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::variant<None, Fixed, Range> form;

  static PortSource none() { return {None{}}; }
  static PortSource fixed(std::uint16_t port) { return {Fixed{port}}; }
  static PortSource range(std::uint16_t first, std::uint16_t last) { return {Range{first, last}}; }
  friend bool operator==(const PortSource&, const PortSource&) = default;
};

}  // namespace wardend::sandbox
