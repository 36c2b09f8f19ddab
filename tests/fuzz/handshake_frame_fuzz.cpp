// Handshake frames cut out of arbitrary received bytes; every value read must write back to a frame that
// reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/write.hpp"
#include "check.hpp"
#include "proto/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wardend;
  using namespace wardend::proto;
  std::string buffer(reinterpret_cast<const char*>(data), size);
  for (;;) {
    std::string before = buffer;
    std::optional<json::Value> value;
    try {
      value = take_handshake_frame(buffer);
    } catch (const FrameError& e) {
      check(buffer == before);
      check(e.kind() == FrameError::Kind::FrameTooLarge || e.kind() == FrameError::Kind::MalformedFrame);
      break;
    }
    if (!value) {
      check(buffer == before);
      break;
    }
    std::string text = json::to_text(*value);
    try {
      std::string frame = encode_handshake_frame(*value);
      std::optional<json::Value> again = take_handshake_frame(frame);
      check(again && frame.empty() && *again == *value && json::to_text(*again) == text);
    } catch (const FrameError& e) {
      // Compact text can only grow past the cap through escapes the sender left out.
      check(e.kind() == FrameError::Kind::FrameTooLarge && text.size() > handshake_frame_cap);
    }
  }
  return 0;
}
