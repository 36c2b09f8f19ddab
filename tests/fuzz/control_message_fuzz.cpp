// The control-message reader (and the open-frame reader) on arbitrary bytes. What reads must write back to
// bytes that read as the same message and write the same bytes again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proto/control.hpp"
#include "proto/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wardend;
  using namespace wardend::proto;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    ControlMessage message = decode_control_message(input);
    std::string wire = encode_control_message(message);
    // A cpu_pct beyond single precision reads as infinity, which is written as null and cannot be read back.
    auto* heartbeat = std::get_if<Heartbeat>(&message);
    if (!heartbeat || std::isfinite(heartbeat->metrics.cpu_pct)) {
      ControlMessage again = decode_control_message(wire);
      check(encode_control_message(again) == wire);
      // Report telemetry is written with sorted keys, so a heartbeat may come back reordered inside it.
      check(heartbeat || again == message);
    }
  } catch (const json::ReadError& e) {
    check(!e.message().empty());
  }
  try {
    OpenStream open = decode_open_stream(input);
    check(decode_open_stream(encode_open_stream(open)) == open);
  } catch (const json::ReadError& e) {
    check(!e.message().empty());
  }
  return 0;
}
