// `wardend enroll`: links this host to the control plane once, with a single-use enrollment token.
//
// The token is a secret throughout: it only travels over HTTPS (plain http:// to a loopback control plane is
// tolerated with a warning), the name resolver refuses cloud-metadata endpoints, redirects are never
// followed, and every copy the enrollment makes (the flow's, the request's, the encoded body) is wiped when no
// longer needed. A failure says whether the control plane consumed the token, so that the operator knows
// whether to retry or to mint a new one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/uuid.hpp"
#include "enroll/facts.hpp"
#include "enroll/identity.hpp"
#include "proto/org_id.hpp"

namespace wardend::enroll {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Every enrollment token starts with this.
inline constexpr std::string_view token_prefix = "tw_enroll_";
// The control plane's page for managing enrolled hosts, printed after success.
inline constexpr std::string_view management_page = "https://console.tarnwick.example/machines";
// The largest response body read from the control plane.
inline constexpr std::size_t max_response_bytes = 262144;
inline constexpr std::string_view enroll_api_path = "/api/hoxa/enroll/token";

// A secret text: never copied, wiped when released. Moving it moves ownership of one heap buffer, so no
// stray copy of the bytes is left behind.
class SecretText {
 public:
  SecretText();
  // A copy of `text`; the caller wipes its own buffer.
  static SecretText copy_of(std::string_view text);
  // Takes the text and wipes `source`.
  static SecretText take(std::string& source);

  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  // The buffer itself, for building a secret in place: reserve enough first so that it never reallocates.
  std::string& buffer() { return *text_; }
  void wipe() noexcept;

 private:
  std::unique_ptr<std::string> text_;
};

class EnrollError : public Error {
 public:
  enum class Kind { malformed_token, transport, rejected, protocol, unavailable, terminal };

  // "malformed enrollment token (expected an tw_enroll_ prefix)".
  static EnrollError malformed_token(std::source_location where = std::source_location::current());
  // "could not reach the control plane: {}".
  static EnrollError transport(std::string text, std::source_location where = std::source_location::current());
  // "enrollment refused ({code}): {message}", control characters of both escaped.
  static EnrollError rejected(std::string code, std::string message, std::uint16_t status,
                              std::source_location where = std::source_location::current());
  // "control plane returned a malformed response: {}".
  static EnrollError protocol(std::string text, std::source_location where = std::source_location::current());
  // "control plane is unavailable (HTTP {}); the token is unspent, retry".
  static EnrollError unavailable(std::uint16_t status, std::source_location where = std::source_location::current());
  // "enrollment already finished ({})".
  static EnrollError terminal(std::string text, std::source_location where = std::source_location::current());

  // The same error with `token` taken out of its message (see EnrollmentFlow::redact).
  EnrollError redacted(std::string_view token) const;

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }  // rejected only, as received
  std::uint16_t status() const noexcept { return status_; }   // rejected and unavailable only

 private:
  EnrollError(Kind kind, std::string message, std::source_location where)
      : Error(std::move(message), where), kind_(kind) {}
  Kind kind_;
  std::string code_;
  std::uint16_t status_ = 0;
};

// Whether the control plane has consumed the token.
bool token_spent(const EnrollError& error);

// What the control plane assigned this host.
struct Linked {
  Uuid daemon_id;
  proto::OrgId org_id;
};

// One enrollment attempt: fresh → linked, fresh → spent, or fresh again after a failure that left the token
// unspent. Its token is wiped when the flow is released.
class EnrollmentFlow {
 public:
  enum class State { fresh, linked, spent };
  State state() const noexcept { return state_; }

  // `text` (taken from the control plane's answer, which may echo the token) with every occurrence of the
  // token's secret part, bare or as the messages escape it, replaced by "[redacted]".
  std::string redact(std::string_view text) const;

 private:
  explicit EnrollmentFlow(SecretText token) : token_(std::move(token)) {}
  friend EnrollmentFlow new_enrollment_flow(SecretText token);
  friend awaitable<Linked> enroll(EnrollmentFlow&, const http::Client&, std::string_view, PublicKey, HostFacts);
  SecretText token_;
  State state_ = State::fresh;
};

// Throws EnrollError malformed_token unless the token starts with the prefix.
EnrollmentFlow new_enrollment_flow(SecretText token);

struct EnrollRequest {
  SecretText token;
  std::string pubkey_b64;   // the 32-byte public key in standard base64 with padding (44 characters)
  std::string fingerprint;  // key_fingerprint of the public key
  HostFacts facts;
};

// The compact JSON body {"token","pubkey_b64","fingerprint","facts"}. The request's token is wiped once
// encoded; the body holds the token, so it is a secret too.
SecretText encode_request(EnrollRequest& request);

// The API URL without its trailing "/"s, followed by "/api/hoxa/enroll/token".
std::string enrollment_url(std::string_view api_url);

// The control plane's answer, from its HTTP status and body: a 200 carrying status "linked" gives what it
// assigned; any other status is its refusal (EnrollError rejected when the body holds a code and a message,
// else unavailable). A body that is not UTF-8 is EnrollError transport; a 200 body that does not read is
// EnrollError protocol.
Linked read_enrollment_answer(std::uint16_t status, std::string_view body);

// The exchange: posts the request and reads the answer (at most 262144 bytes). Only a fresh flow goes on
// (else Terminal, without any traffic); success moves it to linked, a failure that spent the token to spent.
// A failure's message never shows the token (see EnrollmentFlow::redact).
awaitable<Linked> enroll(EnrollmentFlow& flow, const http::Client& client, std::string_view api_url,
                         PublicKey public_key, HostFacts facts);

// The policy on the API URL: https:// (exactly), or http:// to a loopback host (decided on the host the URL
// parser produces), which is logged as a warning. Anything else throws EnrollError transport. Returns
// whether HTTPS is required.
bool check_api_url(std::string_view api_url);

// The enrollment HTTP client for `api_url`: the URL policy above, connect time-out 10 s, whole request
// 30 s, no redirects, resolve_enrollment_host as the only resolver, proxies from the environment.
// Failure: "failed to build the enrollment HTTP client" caused by the EnrollError.
http::Client build_enrollment_client(std::string_view api_url);

// True for the cloud metadata endpoints (169.254.169.254, 168.63.129.16, 100.100.100.200, 192.0.0.192 and
// their IPv4-compatible, IPv4-mapped and NAT64 IPv6 forms, and fd00:ec2::254).
bool is_cloud_metadata(const http::Address& address);

// `addresses` without the metadata endpoints, in order; none left: "{host} resolves only to a cloud-metadata
// endpoint — refusing to send an enrollment token there".
std::vector<http::Address> drop_cloud_metadata(std::string_view host, std::vector<http::Address> addresses);

// The enrollment client's resolver: the system resolver, then drop_cloud_metadata.
awaitable<std::vector<http::Address>> resolve_enrollment_host(std::string host);

// The command's options (the `enroll` arguments of the command line).
struct EnrollCommand {
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> token;  // wiped by the command once taken
  std::string api_url;
  std::filesystem::path data_dir;
};

// The token from --token-file (trimmed), else --token / DEAMON_ENROLL_TOKEN (as passed, and wiped there).
SecretText read_token(EnrollCommand& command);

// What the command needs of the data directory; the daemon's host-state code supplies the real operations.
struct DataDirOps {
  // Takes the data-directory lock; the returned holder keeps it until it is released.
  std::function<std::shared_ptr<void>(const std::filesystem::path& data_dir)> lock;
  std::function<DaemonIdentity(const std::filesystem::path& data_dir)> load_or_create_identity;
  std::function<void(const std::filesystem::path& data_dir, const Uuid& daemon_id, const proto::OrgId& org_id)>
      save_enrolled_state;
};

// The whole `enroll` command: token, lock, identity, host facts, URL policy and client, flow, exchange,
// saved state, and the two lines on `out` ("enrolled as {id} for {org}" and the management page).
awaitable<void> enroll_command(EnrollCommand command, const DataDirOps& ops, std::ostream& out = std::cout);

}  // namespace wardend::enroll
