/*
 * Wraps the daemon's Ed25519 key on OpenSSL's EVP interface. A seed becomes a key object whose raw
 * public key is read once and cached beside it; each signature uses a fresh context, and the
 * fingerprint hashes the cached public key. OpenSSL failures become KeyError codec carrying
 * OpenSSL's queued reason.
 */
#include "enroll/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace wardend::enroll {

namespace {

// The reason OpenSSL gave for its last failure, or a fixed text when it queued none.
std::string openssl_reason(std::string_view what) {
  // Only the oldest queued error is reported; clearing the rest keeps leftover entries from being
  // blamed on a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{} failed: {}", what, buf);
}

// Lets a unique_ptr free the signing context on every exit from sign, the throw included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized away.
Seed::~Seed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

KeyError::KeyError(Kind kind, std::string message, std::exception_ptr cause, std::source_location where)
    : Error(std::move(message), std::move(cause), where), kind_(kind) {}

KeyError KeyError::io(int errnum, std::source_location where) {
  KeyError e(Kind::io, fmt::format("io error: {}", fs::describe_os_error(errnum)),
             std::make_exception_ptr(fs::OsError(errnum, where)), where);
  e.errnum_ = errnum;
  return e;
}

// The message keeps the given error's own text, while the cause is rebuilt from its errno alone at
// this call's location.
KeyError KeyError::io(const fs::OsError& error, std::source_location where) {
  KeyError e(Kind::io, fmt::format("io error: {}", error.what()),
             std::make_exception_ptr(fs::OsError(error.errnum(), where)), where);
  e.errnum_ = error.errnum();
  return e;
}

KeyError KeyError::codec(std::string text, std::source_location where) {
  return KeyError(Kind::codec, fmt::format("key encode/decode error: {}", text), nullptr, where);
}

// The mode prints in octal without a leading zero (0644 reads "644"); mode() keeps the raw number.
KeyError KeyError::permissions(std::uint32_t mode, std::source_location where) {
  KeyError e(Kind::permissions, fmt::format("key file permissions too open (want 0600): {:o}", mode), nullptr,
             where);
  e.mode_ = mode;
  return e;
}

KeyError KeyError::bad_signature(std::source_location where) {
  return KeyError(Kind::bad_signature, "signature verification failed", nullptr, where);
}

DaemonIdentity DaemonIdentity::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  // OpenSSL keeps its own copy of the seed in the key object and wipes it when the key is freed.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) throw KeyError::codec(openssl_reason("deriving the Ed25519 key"));
  PublicKey public_key{};
  // len starts as the room in the buffer and must come back as 32; on failure the key is freed
  // here, since no DaemonIdentity owns it yet.
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &len) != 1 || len != public_key.size()) {
    EVP_PKEY_free(key);
    throw KeyError::codec(openssl_reason("reading the Ed25519 public key"));
  }
  return DaemonIdentity(key, public_key);
}

// The moved-from object keeps a null key, so its destructor frees nothing and the key keeps one
// owner.
DaemonIdentity::DaemonIdentity(DaemonIdentity&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_key_(other.public_key_) {}

DaemonIdentity& DaemonIdentity::operator=(DaemonIdentity&& other) noexcept {
  // Without this check a self-move would free the key and then keep the freed pointer.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    public_key_ = other.public_key_;
  }
  return *this;
}

DaemonIdentity::~DaemonIdentity() { EVP_PKEY_free(key_); }

Signature DaemonIdentity::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  // Ed25519 is a one-shot signature: no digest is named, the whole message goes in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    throw KeyError::codec(openssl_reason("Ed25519 signing"));
  }
  return sig;
}

std::string key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> public_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any digest length but 32 is a failure, which fixes the output at 64 characters.
  if (EVP_Digest(public_key.data(), public_key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw KeyError::codec(openssl_reason("SHA-256"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace wardend::enroll
