// Stream frames cut out of arbitrary received bytes, each body unwrapped as a wsproto frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "proto/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wardend::proto;
  std::string buffer(reinterpret_cast<const char*>(data), size);
  for (;;) {
    std::string before = buffer;
    std::optional<std::string> body;
    try {
      body = take_length_prefixed_frame(buffer);
    } catch (const FrameError& e) {
      check(e.kind() == FrameError::Kind::FrameTooLarge && buffer == before);
      break;
    }
    if (!body) {
      check(buffer == before);
      break;
    }
    // The frame and what is left make up what was there, and the frame writes back to the same bytes.
    check(encode_length_prefixed_frame(*body) + buffer == before);
    try {
      WsprotoFrame frame = decode_wsproto_frame(*body);
      for (auto kind : {WsprotoKind::Open, WsprotoKind::Data, WsprotoKind::Event, WsprotoKind::Close, WsprotoKind::Ping}) {
        if (frame.kind != wsproto_kind_name(kind)) continue;
        WsprotoFrame again = decode_wsproto_frame(encode_wsproto_frame(kind, frame.payload));
        check(again.kind == frame.kind && again.stream == 0 && again.payload == frame.payload);
      }
    } catch (const FrameError& e) {
      check(e.kind() == FrameError::Kind::MalformedFrame);
    }
  }
  return 0;
}
