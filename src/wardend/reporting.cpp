#include "wardend/reporting.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace wardend {

// ---- queue -------------------------------------------------------------------------------------------------------

void ReportQueue::push(proto::RuntimeReport report) {
  std::lock_guard lock(mutex_);
  if (pending_.size() >= pending_capacity) pending_.pop_front();
  pending_.push_back(std::move(report));
}

std::vector<proto::RuntimeReport> ReportQueue::snapshot_pending_reports() const {
  std::lock_guard lock(mutex_);
  auto n = std::min(pending_.size(), heartbeat_batch);
  return {pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void ReportQueue::remove_sent_reports(const std::vector<std::string>& report_ids) {
  if (report_ids.empty()) return;
  const std::unordered_set<std::string> ids(report_ids.begin(), report_ids.end());
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const proto::RuntimeReport& r) { return ids.contains(r.report_id); });
}

std::size_t ReportQueue::pending_size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// ---- fields and scrubbing ----------------------------------------------------------------------------------------

void record_report_field(ReportFields& fields, std::string_view name, std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  std::optional<std::string>* slot = nullptr;
  if (name == "message") {
    slot = &fields.message;
  } else if (name == "error") {
    slot = &fields.error;
  } else if (name == "report_name") {
    slot = &fields.report_name;
  } else if (name == "report_severity") {
    slot = &fields.report_severity;
  } else if (name == "workspace" || name == "workspace_id") {
    slot = &fields.workspace;
  }
  if (slot != nullptr) *slot = std::string(text);
}

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Bearer credentials are often base64: their "+", "/" and "=" belong to the token too.
bool is_bearer_char(char c) { return is_token_char(c) || c == '+' || c == '/' || c == '='; }

struct SecretPrefix {
  std::string_view prefix;
  bool (*extends)(char);
};

// Order matters: each prefix runs over the whole text in turn.
constexpr SecretPrefix secret_prefixes[] = {
    {"Bearer ", is_bearer_char},     // HTTP bearer credentials
    {"sk-", is_token_char},          // AI service API keys
    {"tw_at_", is_token_char},       // our own access tokens
    {"ghp_", is_token_char},         // code-hosting personal tokens
    {"gho_", is_token_char},         // ... OAuth tokens
    {"ghs_", is_token_char},         // ... server-to-server tokens
    {"github_pat_", is_token_char},  // ... fine-grained personal tokens
    {"xoxb-", is_token_char},        // chat bot tokens
    {"xoxp-", is_token_char},        // chat user tokens
    {"eyJ", is_token_char},          // the start of a JSON Web Token
};

constexpr std::string_view redacted = "[redacted]";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool valid_report_name(std::string_view name) {
  return name.size() >= 2 && name.size() <= 160 && std::all_of(name.begin(), name.end(), is_name_char);
}

std::string fallback_name(std::string_view module) {
  std::string_view head = text::take_chars(module, 120);
  std::string out = "daemon:";
  // Every character outside the name set, multi-byte ones included, becomes one "-".
  for (std::size_t i = 0; i < head.size();) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.push_back(len == 1 && is_name_char(head[i]) ? head[i] : '-');
    i += std::min(len, head.size() - i);
  }
  return out + ":error";
}

std::string fingerprint(std::string_view module, std::string_view name, std::string_view message) {
  std::string input = fmt::format("{}|{}|{}", module, name, message);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

class FailureReportLayer final : public log::Layer {
 public:
  explicit FailureReportLayer(std::shared_ptr<ReportQueue> queue) : queue_(std::move(queue)) {}
  void on_event(const log::Event& event) override {
    if (auto report = build_failure_report(event)) queue_->push(std::move(*report));
  }

 private:
  std::shared_ptr<ReportQueue> queue_;
};

}  // namespace

namespace {

// Where the authority of a URL found in free text ends.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

// "scheme://user:secret@host" keeps its scheme and host; what stands before the last "@" of the authority goes.
void redact_url_userinfo(std::string& text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    std::size_t start = from + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    auto at = std::string_view(text).substr(start, end - start).rfind('@');
    if (at != std::string_view::npos && at > 0) {
      text.replace(start, at, redacted);
      start += redacted.size();
    }
    from = start;
  }
}

}  // namespace

std::string redact_secrets(std::string_view input, std::size_t cap) {
  std::string text(input);
  redact_url_userinfo(text);
  for (const auto& [prefix, extends] : secret_prefixes) {
    std::size_t from = 0;
    while ((from = text.find(prefix, from)) != std::string::npos) {
      std::size_t end = from + prefix.size();
      while (end < text.size() && extends(text[end])) ++end;
      text.replace(from, end - from, redacted);
      from += redacted.size();
    }
  }
  return std::string(text::take_chars(text, cap));
}

std::optional<proto::RuntimeReport> build_failure_report(const log::Event& event) {
  if (event.level != log::Level::error) return std::nullopt;
  ReportFields fields;
  // The message is the event's own; a field named "message" would be the same slot.
  record_report_field(fields, "message", event.message);
  for (const auto& f : event.fields) record_report_field(fields, f.name, log::to_text(f.value));

  proto::RuntimeReport r;
  r.version = 1;
  r.report_id = Uuid::random_v4().to_string();
  r.timestamp = clock::rfc3339_utc(std::chrono::system_clock::now(), clock::Fraction::trimmed_nanos);
  const std::string& sev = fields.report_severity.value_or("");
  r.severity = (sev == "fatal" || sev == "critical") ? sev : "error";
  r.module = redact_secrets(event.target, 160);
  r.message = redact_secrets(fields.message && !fields.message->empty() ? *fields.message : "reported daemon failure",
                             2048);
  r.name = fields.report_name && valid_report_name(*fields.report_name) ? *fields.report_name
                                                                         : fallback_name(r.module);
  r.runtime = "hoxa-daemon";
  r.layer = "workspace";
  r.build = WARDEND_VERSION;
  proto::RuntimeReportError error;
  error.type = "DaemonError";
  error.message = fields.error ? redact_secrets(*fields.error, 2048) : r.message;
  error.fingerprint = fingerprint(r.module, r.name, error.message);
  r.error = std::move(error);
  if (fields.workspace) r.identifiers = proto::RuntimeReportIdentifiers{redact_secrets(*fields.workspace, 256)};
  r.occurrence_count = 1;
  return r;
}

std::shared_ptr<log::Layer> make_failure_report_layer(std::shared_ptr<ReportQueue> queue) {
  return std::make_shared<FailureReportLayer>(std::move(queue));
}

}  // namespace wardend
