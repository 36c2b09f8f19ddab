// "state.json" as read back from the data directory, on arbitrary bytes. What reads must write a file that
// reads as the same state, and writing that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/read.hpp"
#include "check.hpp"
#include "wardend/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wardend;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    EnrolledState state = decode_enrolled_state(input);
    check(!state.org_id.str().empty());
    std::string file = encode_enrolled_state(state);
    EnrolledState again = decode_enrolled_state(file);
    check(again == state);
    check(encode_enrolled_state(again) == file);
  } catch (const json::ReadError& e) {
    check(!e.message().empty());
  }
  return 0;
}
