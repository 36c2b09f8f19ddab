/*
 * Checks that organisation identifiers are not blank, and reads them from JSON.
 */
#include "proto/org_id.hpp"

#include "base/text.hpp"
#include "proto/errors.hpp"

namespace wardend::proto {

OrgId OrgId::parse(std::string text) {
  if (text::trim_unicode_space(text).empty()) throw FrameError::invalid_id("empty org id");
  return OrgId(std::move(text));
}

OrgId read_org_id(const json::Reader& r, const json::Value& v) {
  std::string text = r.string(v);
  try {
    return OrgId::parse(std::move(text));
  } catch (const FrameError& e) {
    // The parse error is reported again as a reader error at v, with the same message.
    r.fail(v, e.message());
  }
}

}  // namespace wardend::proto
