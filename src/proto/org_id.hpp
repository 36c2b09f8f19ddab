// An organisation identifier: text that is not blank once Unicode white space is removed from both ends. It is
// kept exactly as received, untrimmed.
#pragma once

#include <string>
#include <string_view>

#include "base/json/read.hpp"

namespace wardend::proto {

class OrgId {
 public:
  // Throws FrameError InvalidId "empty org id" for a blank text.
  static OrgId parse(std::string text);

  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const OrgId&, const OrgId&) = default;

 private:
  explicit OrgId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A JSON string holding an OrgId; a blank one is refused with "invalid identifier: empty org id".
OrgId read_org_id(const json::Reader& r, const json::Value& v);

}  // namespace wardend::proto
