// The reading of the control plane's answer to an enrollment, apart from any HTTP exchange: which error each
// answer gives, and that no text from the answer reaches an operator's terminal unescaped.
#include "enroll/flow.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wardend::enroll {
namespace {

constexpr std::string_view daemon_id = "5b0e7d7c-3f0a-4c53-9a8e-1d2f3c4b5a69";

TEST(EnrollmentAnswer, EachAnswerGivesItsOutcome) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<EnrollError::Kind> kind;  // none: linked
    std::string message;
  };
  const std::string linked = R"({"status":"linked","daemon_id":")" + std::string(daemon_id) + R"(","org_id":"acme"})";
  const Case cases[] = {
      {200, linked, std::nullopt, ""},
      {201, linked, EnrollError::Kind::unavailable, "control plane is unavailable (HTTP 201); the token is unspent, retry"},
      {403, R"({"code":"invalid_token","message":"gone"})", EnrollError::Kind::rejected,
       "enrollment refused (invalid_token): gone"},
      {403, "\xff", EnrollError::Kind::transport, "could not reach the control plane: the response body is not valid UTF-8"},
      // A bad UUID is quoted in the reader's message: its control characters must not reach the terminal, and
      // the message's own backslashes stay as they are.
      {200, R"({"status":"linked","daemon_id":"\u001b[2J","org_id":"acme"})", EnrollError::Kind::protocol,
       "control plane returned a malformed response: unparseable linked body: UUID parsing failed: invalid character: "
       "expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\\u{1b}` at 1 at line 1 column 42"},
      {200, "{\"status\":\"linked\",\"daemon_id\":\"\x7f\"}", EnrollError::Kind::protocol,
       "control plane returned a malformed response: unparseable linked body: UUID parsing failed: invalid character: "
       "expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\\u{7f}` at 1 at line 1 column 34"},
      {200, "{\"status\":\"\x01\"}", EnrollError::Kind::protocol,
       "control plane returned a malformed response: unparseable linked body: control character (\\u0000-\\u001F) "
       "found while parsing a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      Linked answer = read_enrollment_answer(c.status, c.body);
      EXPECT_FALSE(c.kind);
      EXPECT_EQ(answer.daemon_id.to_string(), daemon_id);
      EXPECT_EQ(answer.org_id.str(), "acme");
    } catch (const EnrollError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace wardend::enroll
