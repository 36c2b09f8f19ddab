/*
 * Runs daemon enrollment. The token is read into SecretText buffers that are zeroed before
 * release, sent in one JSON POST to the control plane, and the answer becomes either Linked or an
 * EnrollError. enroll_command fixes the order: read the token, lock the data dir, load the
 * identity, probe facts, and build a client whose URL check and resolver refuse plaintext to
 * remote hosts and cloud-metadata addresses. It then calls enroll and saves the enrolled state.
 * EnrollmentFlow's state and token_spent decide whether a failed attempt used up the token, and
 * errors from the exchange leave enroll with the token's secret redacted.
 */
#include "enroll/flow.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/fs.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace wardend::enroll {

namespace {

constexpr std::string_view log_target = "daemon_enroll::flow";
// A token is some tens of bytes; the bound only keeps a wrong path (a device, a huge file) from eating memory.
constexpr std::size_t max_token_file_bytes = 64 * 1024;

// Text from the control plane goes into messages with its control characters escaped, so that it cannot
// move the cursor, recolour or rewrite an operator's terminal.
std::string escape_controls(std::string_view text) {
  std::string quoted = log::quote(text);
  // Returns log::quote's output without its first and last character.
  return quoted.substr(1, quoted.size() - 2);
}

// The same for a message of our own that may quote such text: only its control bytes change, so that its
// own quotes and backslashes read as before.
std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Only C0 controls and DEL are escaped, one byte at a time. Quotes, backslashes and bytes of
    // 0x80 and above pass through unchanged.
    if (byte < 0x20 || byte == 0x7f) {
      out += escape_controls(std::string_view(&c, 1));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every occurrence in `text` of the token's secret part (what follows the prefix, so that an echo of the whole
// token keeps the prefix that says which kind of token it was), bare and in each escaped form the messages
// quote text in, replaced by "[redacted]".
std::string redact_token(std::string_view text, std::string_view token) {
  std::string_view secret = token.starts_with(token_prefix) ? token.substr(token_prefix.size()) : token;
  std::string out(text);
  // An empty secret (a token that is only the prefix) would match everywhere, so nothing is
  // replaced.
  if (secret.empty()) return out;
  std::vector<std::string> forms{std::string(secret), escape_controls(secret), escape_control_bytes(secret)};
  // Forms are sorted longest first, so an escaped form is replaced whole before a shorter form
  // inside it. Ties sort by content so that unique can drop equal forms, which occur whenever the
  // secret has no control bytes.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size() || (a.size() == b.size() && a < b); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  constexpr std::string_view redacted = "[redacted]";
  for (const auto& form : forms) {
    // The search resumes just past the inserted "[redacted]", so the replacement text is never
    // searched again.
    for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + redacted.size())) {
      out.replace(at, form.size(), redacted);
    }
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // Allows 4 characters for each started group of 3 bytes, so a 32-byte key gives 44. The string
  // is then cut to the count EVP_EncodeBlock returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr json::Field linked_fields[] = {{"status"}, {"daemon_id"}, {"org_id"}, {"cert_pem", false}};
constexpr json::Shape linked_shape{"struct LinkedResponse", linked_fields};
constexpr json::Field error_fields[] = {{"code"}, {"message"}};
constexpr json::Shape error_shape{"struct ErrorBody", error_fields};

Linked parse_linked(std::string_view body) {
  std::string status;
  std::optional<Uuid> daemon_id;
  std::optional<proto::OrgId> org_id;
  std::string failure;
  try {
    json::read_text(body, true, [&](const json::Reader& r, const json::Value& v) {
      r.record(v, linked_shape, [&](std::size_t index, const json::Value& field) {
        switch (index) {
          case 0: status = r.string(field); break;
          case 1: daemon_id = r.uuid(field); break;
          case 2: org_id = proto::read_org_id(r, field); break;
          // cert_pem, the one field marked false in linked_fields, is read as an optional string
          // and then discarded.
          default: r.optional(field, [&](const json::Value& pem) { return r.string(pem); });  // accepted, unused
        }
      });
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The reader's message may quote the body (a bad UUID's character, a string of the wrong type).
  if (!failure.empty()) {
    throw EnrollError::protocol(fmt::format("unparseable linked body: {}", escape_control_bytes(failure)));
  }
  // The status is server text, so it is shown through log::quote. The reader errors are checked
  // first, so a body that fails to parse never reaches this comparison.
  if (status != "linked") {
    throw EnrollError::protocol(fmt::format("expected status {}, got {}", "linked", log::quote(status)));
  }
  return Linked{*daemon_id, std::move(*org_id)};  // both required: record() refuses a missing one
}

// Any answer but 200: the control plane's refusal when the body says so, else it is unavailable.
EnrollError refusal(std::uint16_t status, std::string_view body) {
  std::string code, message;
  try {
    json::read_text(body, true, [&](const json::Reader& r, const json::Value& v) {
      r.record(v, error_shape,
               [&](std::size_t index, const json::Value& field) { (index == 0 ? code : message) = r.string(field); });
    });
  } catch (const std::exception&) {
    // Any failure to read a code and a message, including a body that is not JSON, makes the
    // answer count as unavailable, which token_spent treats as unspent.
    return EnrollError::unavailable(status);
  }
  return EnrollError::rejected(std::move(code), std::move(message), status);
}

// One POST and its answer. Every failure is an EnrollError.
awaitable<Linked> exchange(const http::Client& client, const std::string& url, std::string_view body) {
  http::Request request{"POST", url, {{"Content-Type", "application/json"}}, body};
  std::optional<http::Response> response;
  std::optional<std::string> failure;
  try {
    response.emplace(co_await client.send(request));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Send failures and body-read failures are both transport errors, so the token counts as
  // unspent.
  if (failure) throw EnrollError::transport(std::move(*failure));

  std::string text;
  try {
    text = co_await response->read_body(max_response_bytes);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw EnrollError::transport(std::move(*failure));
  // The UTF-8 and status checks are left to read_enrollment_answer, which is also callable without
  // a network.
  co_return read_enrollment_answer(response->status(), text);
}

void wipe_string(std::string& text) noexcept {
  // OPENSSL_cleanse zeroes the bytes in a way the compiler does not optimise away; clear then
  // empties the string.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Reads the whole token file; the buffer is wiped on every path out.
SecretText read_token_file(const std::filesystem::path& path) {
  SecretText content;
  std::string& buffer = content.buffer();
  try {
    fs::UniqueFd fd = fs::open_file(path, O_RDONLY);
    buffer.reserve(4096);
    for (;;) {
      if (buffer.size() == buffer.capacity()) {
        // Grow by hand so that the old buffer is wiped before it is freed.
        std::string bigger;
        bigger.reserve(buffer.capacity() * 2);
        bigger.assign(buffer);
        wipe_string(buffer);
        buffer.swap(bigger);
      }
      std::size_t used = buffer.size();
      // One byte past the bound is enough to know the file is too large; /dev/zero must not fill memory.
      std::size_t room = std::min(buffer.capacity() - used, max_token_file_bytes + 1 - used);
      // Resizing to the capacity makes the free space writable without moving the buffer. The size
      // is cut back to what was actually read right after the call.
      buffer.resize(buffer.capacity());
      ssize_t n = ::read(fd.get(), buffer.data() + used, room);
      // errno is saved at once, before any later call can change it.
      int err = errno;
      buffer.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n == 0) break;
      // An interrupted read (EINTR) is not an error: the loop simply reads again.
      if (n < 0 && err != EINTR) throw fs::OsError(err);
      if (buffer.size() > max_token_file_bytes) {
        throw Error(fmt::format("the file is larger than {} bytes", max_token_file_bytes));
      }
    }
  } catch (...) {
    throw_with_context(fmt::format("failed to read the enrollment token from {}", path.native()));
  }
  // Checked only after the whole file is read. The error is thrown and caught at once so that it
  // gets the same context message as a read failure.
  if (!text::is_valid_utf8(content.view())) {
    try {
      throw Error("stream did not contain valid UTF-8");
    } catch (...) {
      throw_with_context(fmt::format("failed to read the enrollment token from {}", path.native()));
    }
  }
  return content;
}

}  // namespace

// ---- SecretText ----

SecretText::SecretText() : text_(std::make_unique<std::string>()) {}

SecretText SecretText::copy_of(std::string_view text) {
  SecretText secret;
  secret.text_->assign(text);
  return secret;
}

SecretText SecretText::take(std::string& source) {
  // Copies the source, then wipes it, so the caller's string is left zeroed and empty.
  SecretText secret = copy_of(source);
  wipe_string(source);
  return secret;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old text is wiped before the pointer is replaced. The moved-from object is left with a
    // null pointer, which wipe() skips.
    wipe();
    text_ = std::move(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() noexcept {
  if (text_) wipe_string(*text_);
}

// ---- EnrollError ----

EnrollError EnrollError::malformed_token(std::source_location where) {
  return EnrollError(Kind::malformed_token,
                     fmt::format("malformed enrollment token (expected an {} prefix)", token_prefix), where);
}

EnrollError EnrollError::transport(std::string text, std::source_location where) {
  return EnrollError(Kind::transport, fmt::format("could not reach the control plane: {}", text), where);
}

EnrollError EnrollError::rejected(std::string code, std::string message, std::uint16_t status,
                                  std::source_location where) {
  EnrollError e(Kind::rejected,
                fmt::format("enrollment refused ({}): {}", escape_controls(code), escape_controls(message)), where);
  // code_ keeps the raw code for token_spent to compare; only the message is escaped.
  e.code_ = std::move(code);
  e.status_ = status;
  return e;
}

EnrollError EnrollError::protocol(std::string text, std::source_location where) {
  return EnrollError(Kind::protocol, fmt::format("control plane returned a malformed response: {}", text), where);
}

EnrollError EnrollError::unavailable(std::uint16_t status, std::source_location where) {
  EnrollError e(Kind::unavailable,
                fmt::format("control plane is unavailable (HTTP {}); the token is unspent, retry", status), where);
  e.status_ = status;
  return e;
}

EnrollError EnrollError::terminal(std::string text, std::source_location where) {
  return EnrollError(Kind::terminal, fmt::format("enrollment already finished ({})", text), where);
}

EnrollError EnrollError::redacted(std::string_view token) const {
  // Kind, code, status and source location carry over unchanged; only the message is redacted.
  EnrollError e(kind_, redact_token(message(), token), where());
  e.code_ = code_;
  e.status_ = status_;
  return e;
}

bool token_spent(const EnrollError& error) {
  switch (error.kind()) {
    case EnrollError::Kind::malformed_token:
    case EnrollError::Kind::transport:
    case EnrollError::Kind::unavailable: return false;
    case EnrollError::Kind::rejected:
      // A rejection leaves the token usable only for these three codes. Any other code, including
      // an empty one, counts as spent.
      return error.code() != "invalid_token" && error.code() != "invalid_proof" && error.code() != "unsupported_host";
    case EnrollError::Kind::protocol:
    case EnrollError::Kind::terminal: return true;
  }
  // Reached only for a value outside the enumerators, which is counted as spent.
  return true;
}

// ---- the flow ----

std::string EnrollmentFlow::redact(std::string_view text) const { return redact_token(text, token_.view()); }

EnrollmentFlow new_enrollment_flow(SecretText token) {
  // A token without the prefix fails here with malformed_token, which token_spent counts as
  // unspent, before any client or request exists.
  if (!token.view().starts_with(token_prefix)) throw EnrollError::malformed_token();
  return EnrollmentFlow(std::move(token));
}

SecretText encode_request(EnrollRequest& request) {
  SecretText body;
  std::string& out = body.buffer();
  // Room for the worst case (every token byte escaped as \u00XX), so that the buffer never moves and leaves
  // a copy of the token behind.
  out.reserve(request.token.view().size() * 6 + request.facts.kernel.size() * 6 + 1024);
  json::ObjectWriter object(out);
  object.member("token", request.token.view());
  object.member("pubkey_b64", request.pubkey_b64);
  object.member("fingerprint", request.fingerprint);
  // The facts object is written as the value of the "facts" key, nested in the request object.
  write(object.key("facts"), request.facts);
  object.end();
  // The request's copy of the token is wiped as soon as it is in the body; enroll wipes the body
  // itself.
  request.token.wipe();
  return body;
}

std::string enrollment_url(std::string_view api_url) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return fmt::format("{}{}", api_url, enroll_api_path);
}

Linked read_enrollment_answer(std::uint16_t status, std::string_view body) {
  // Invalid UTF-8 counts as a transport error rather than a protocol error, so the token stays
  // unspent.
  if (!text::is_valid_utf8(body)) throw EnrollError::transport("the response body is not valid UTF-8");
  if (status == 200) return parse_linked(body);
  throw refusal(status, body);
}

awaitable<Linked> enroll(EnrollmentFlow& flow, const http::Client& client, std::string_view api_url,
                         PublicKey public_key, HostFacts facts) {
  // A flow that is already linked or spent refuses a second attempt with a terminal error, which
  // token_spent counts as spent.
  if (flow.state_ == EnrollmentFlow::State::linked) throw EnrollError::terminal("already linked");
  if (flow.state_ == EnrollmentFlow::State::spent) throw EnrollError::terminal("token already spent");

  // The token is copied so that encode_request can wipe its copy while the flow keeps the original
  // for redaction.
  EnrollRequest request{SecretText::copy_of(flow.token_.view()), base64(public_key), key_fingerprint(public_key),
                        facts};
  SecretText body = encode_request(request);
  std::string url = enrollment_url(api_url);

  std::exception_ptr failure;
  try {
    Linked linked = co_await exchange(client, url, body.view());
    body.wipe();
    flow.state_ = EnrollmentFlow::State::linked;
    co_return linked;
  } catch (const EnrollError& e) {
    // The state becomes spent only when token_spent says so; a retryable failure leaves the flow
    // as it was, so enroll can be called again.
    if (token_spent(e)) flow.state_ = EnrollmentFlow::State::spent;
    // The answer may echo the token; the operator is told whether it is still valid, so it must not show.
    failure = std::make_exception_ptr(e.redacted(flow.token_.view()));
  }
  // On the EnrollError path the body is wiped before rethrowing. Any other exception leaves
  // through SecretText's destructor, which also wipes.
  body.wipe();
  std::rethrow_exception(failure);
}

// ---- URL policy, client and resolver ----

bool check_api_url(std::string_view api_url) {
  if (api_url.starts_with("https://")) return true;
  if (!api_url.starts_with("http://")) {
    throw EnrollError::transport(
        fmt::format("api_url must be https:// (or http:// to loopback), got {}", http::redact_url(api_url)));
  }
  // The loopback test is made on what the client will connect to: the host the URL parser produces.
  std::optional<http::Url> url;
  std::string failure;
  try {
    url = http::parse_url(api_url);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!url) {
    throw EnrollError::transport(fmt::format(
        "refusing to enroll over plaintext http:// to an api_url that does not parse ({}); use https://", failure));
  }
  if (!http::is_loopback(*url)) {
    throw EnrollError::transport(fmt::format(
        "refusing to enroll over plaintext http:// to the non-loopback host {}: the single-use token would be "
        "sent in the clear; use https://",
        url->host));
  }
  log::warn(log_target,
            "enrolling over PLAINTEXT http:// — tolerated for LOOPBACK only; a remote control plane MUST be "
            "https:// or the single-use token can be read on-path",
            {{"url", http::redact_url(api_url)}});
  return false;
}

http::Client build_enrollment_client(std::string_view api_url) {
  return with_context("failed to build the enrollment HTTP client", [&] {
    http::ClientOptions options;
    // check_api_url runs first and may throw before any other option is set.
    options.https_only = check_api_url(api_url);
    options.connect_timeout = std::chrono::seconds(10);
    options.request_timeout = std::chrono::seconds(30);
    options.resolver = resolve_enrollment_host;
    std::optional<http::Client> client;
    std::string failure;
    try {
      client.emplace(std::move(options));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A construction failure becomes a transport error, so the token counts as unspent.
    if (!client) throw EnrollError::transport(failure);
    return std::move(*client);
  });
}

bool is_cloud_metadata(const http::Address& address) {
  static constexpr std::array<std::array<std::uint8_t, 4>, 4> metadata_v4 = {{
      {169, 254, 169, 254},
      {168, 63, 129, 16},
      {100, 100, 100, 200},
      {192, 0, 0, 192},
  }};
  auto is_metadata_v4 = [](std::span<const std::uint8_t> four) {
    for (const auto& m : metadata_v4) {
      if (std::equal(m.begin(), m.end(), four.begin())) return true;
    }
    return false;
  };
  // IPv4 addresses are compared exactly against the list. IPv6 addresses are compared against one
  // fixed address and against the list embedded in their last four bytes.
  if (address.is_v4()) return is_metadata_v4(address.to_v4().to_bytes());

  const auto bytes = address.to_v6().to_bytes();
  static constexpr std::array<std::uint8_t, 16> aws_v6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0,    0,
                                                          0,    0,    0,    0,    0, 0, 0x02, 0x54};
  if (bytes == aws_v6) return true;
  std::span<const std::uint8_t> head(bytes.data(), 12);
  std::span<const std::uint8_t> tail(bytes.data() + 12, 4);
  auto head_is = [&](std::initializer_list<std::uint8_t> prefix) {
    return std::equal(prefix.begin(), prefix.end(), head.begin()) &&
           std::all_of(head.begin() + static_cast<std::ptrdiff_t>(prefix.size()), head.end(),
                       [](std::uint8_t b) { return b == 0; });
  };
  bool compatible = head_is({});  // ::a.b.c.d
  bool mapped = std::all_of(head.begin(), head.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                head[10] == 0xff && head[11] == 0xff;  // ::ffff:a.b.c.d
  bool nat64 = head_is({0x00, 0x64, 0xff, 0x9b});      // 64:ff9b::a.b.c.d
  return (compatible || mapped || nat64) && is_metadata_v4(tail);
}

std::vector<http::Address> drop_cloud_metadata(std::string_view host, std::vector<http::Address> addresses) {
  std::erase_if(addresses, is_cloud_metadata);
  // An empty result from the resolver also ends here, with the same message.
  if (addresses.empty()) {
    throw Error(fmt::format(
        "{} resolves only to a cloud-metadata endpoint — refusing to send an enrollment token there", host));
  }
  return addresses;
}

awaitable<std::vector<http::Address>> resolve_enrollment_host(std::string host) {
  std::vector<http::Address> addresses = co_await http::system_resolve(host);
  co_return drop_cloud_metadata(host, std::move(addresses));
}

// ---- the command ----

SecretText read_token(EnrollCommand& command) {
  if (command.token_file) {
    SecretText content = read_token_file(*command.token_file);
    // The file content is trimmed of Unicode white space, so a trailing newline is dropped. The
    // untrimmed buffer is wiped when content is destroyed.
    SecretText token = SecretText::copy_of(text::trim_unicode_space(content.view()));
    if (token.view().empty()) {
      throw Error(fmt::format("the enrollment token file {} is empty", command.token_file->native()));
    }
    // A command.token given as well is wiped unused, since the file takes precedence.
    if (command.token) wipe_string(*command.token);
    return token;
  }
  // take leaves command.token zeroed and empty.
  if (command.token) return SecretText::take(*command.token);
  throw Error(
      "no enrollment token: pass --token-file <path> (preferred, keeps it out of argv), or --token / the "
      "DEAMON_ENROLL_TOKEN env var");
}

awaitable<void> enroll_command(EnrollCommand command, const DataDirOps& ops, std::ostream& out) {
  SecretText token = read_token(command);

  // The lock is held until the coroutine ends, across the network exchange and the save.
  std::shared_ptr<void> lock = with_context("cannot enroll while another wardend holds this data dir",
                                            [&] { return ops.lock(command.data_dir); });
  std::optional<DaemonIdentity> identity;
  identity.emplace(ops.load_or_create_identity(command.data_dir));

  HostFacts facts = probe_host_facts();
  log::info("wardend", "probed host facts",
            {{"arch", variant_name(facts.arch)},
             {"kernel", facts.kernel},
             {"has_kvm", facts.has_kvm},
             {"has_userns", facts.has_userns}});

  http::Client client = build_enrollment_client(command.api_url);
  EnrollmentFlow flow = new_enrollment_flow(std::move(token));

  std::optional<Linked> linked;
  std::string failure;
  try {
    linked.emplace(co_await enroll(flow, client, command.api_url, identity->public_key(), facts));
  } catch (const EnrollError& e) {
    // The wording tells the operator whether a retry is possible. Errors from the exchange arrive
    // here already redacted by enroll.
    failure = token_spent(e)
                  ? fmt::format("enrollment failed and the token is now spent — mint a new one: {}", e.message())
                  : fmt::format("enrollment failed; the token is still valid, retry: {}", e.message());
  }
  if (!linked) throw Error(std::move(failure));

  // The control plane now counts the token as used: a failure to record the link must say so.
  with_context(fmt::format("linked as {} but the enrolled state could not be saved — the token is spent; fix "
                           "the data dir, then enroll again with a new token",
                           linked->daemon_id),
               [&] { ops.save_enrolled_state(command.data_dir, linked->daemon_id, linked->org_id); });

  // The org id is server text, so it is redacted for both the log and the output, and escaped
  // again before it is printed to the terminal.
  const std::string org = flow.redact(linked->org_id.str());
  log::info("wardend", "enrolled", {{"daemon_id", linked->daemon_id.to_string()}, {"org", org}});
  out << fmt::format("enrolled as {} for {}\n", linked->daemon_id, escape_controls(org));
  out << "manage this machine at " << management_page << "\n";
  out.flush();

  identity.reset();  // wipes the key; the flow's token is wiped as the flow is released
  co_return;
}

}  // namespace wardend::enroll
