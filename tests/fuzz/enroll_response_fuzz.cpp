// The control plane's answer to an enrollment: the first two bytes are the HTTP status (big-endian), the rest
// the body. Whatever arrives gives an assignment or an EnrollError of the kind the status calls for, and no
// text from the control plane reaches a message with its control characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "enroll/flow.hpp"

namespace {

bool has_controls(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wardend::enroll;
  if (size < 2) return 0;
  auto status = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  try {
    Linked linked = read_enrollment_answer(status, body);
    check(status == 200);
    check(!linked.org_id.str().empty());
  } catch (const EnrollError& e) {
    check(!e.message().empty() && !has_controls(e.message()));
    switch (e.kind()) {
      case EnrollError::Kind::transport: break;  // a body that is not UTF-8, whatever the status
      case EnrollError::Kind::protocol: check(status == 200); break;
      case EnrollError::Kind::rejected:
      case EnrollError::Kind::unavailable: check(status != 200 && e.status() == status); break;
      default: check(false);
    }
  }
  return 0;
}
