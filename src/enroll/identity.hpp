// The daemon's long-lived Ed25519 identity (RFC 8032): the signing key expanded from a 32-byte seed, its
// public key and fingerprint, and the errors of loading and saving it.
#pragma once

#include <array>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>

#include "base/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace wardend::fs {
class OsError;
}  // namespace wardend::fs

namespace wardend::enroll {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// A seed in memory: wiped when released, never copied.
struct Seed {
  std::array<std::uint8_t, kSeedSize> bytes{};

  Seed() = default;
  Seed(const Seed&) = delete;
  Seed& operator=(const Seed&) = delete;
  ~Seed();
};

class KeyError : public Error {
 public:
  enum class Kind { io, codec, permissions, bad_signature };

  // "io error: {}", caused by the operating-system error.
  static KeyError io(int errnum, std::source_location where = std::source_location::current());
  // "io error: {}" with the error's own words (a refusal that says what stands at the path, say), caused by the
  // plain operating-system error.
  static KeyError io(const fs::OsError& error, std::source_location where = std::source_location::current());
  // "key encode/decode error: {}".
  static KeyError codec(std::string text, std::source_location where = std::source_location::current());
  // "key file permissions too open (want 0600): {}", the bits in octal.
  static KeyError permissions(std::uint32_t mode, std::source_location where = std::source_location::current());
  // "signature verification failed".
  static KeyError bad_signature(std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  int errnum() const noexcept { return errnum_; }    // Kind::io only
  std::uint32_t mode() const noexcept { return mode_; }  // Kind::permissions only

 private:
  KeyError(Kind kind, std::string message, std::exception_ptr cause, std::source_location where);
  Kind kind_;
  int errnum_ = 0;
  std::uint32_t mode_ = 0;
};

// The signing key. Move-only: its secret lives in one place and is wiped when that place is released.
class DaemonIdentity {
 public:
  // Expands a seed into the key pair. The caller still owns (and must wipe) its seed buffer; no other copy
  // of it outlives this call.
  static DaemonIdentity from_seed(std::span<const std::uint8_t, kSeedSize> seed);

  DaemonIdentity(DaemonIdentity&& other) noexcept;
  DaemonIdentity& operator=(DaemonIdentity&& other) noexcept;
  DaemonIdentity(const DaemonIdentity&) = delete;
  DaemonIdentity& operator=(const DaemonIdentity&) = delete;
  ~DaemonIdentity();

  const PublicKey& public_key() const noexcept { return public_key_; }

  // The 64-byte Ed25519 signature of `message`. Safe to call from several threads at once.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  DaemonIdentity(EVP_PKEY* key, const PublicKey& public_key) noexcept : key_(key), public_key_(public_key) {}
  EVP_PKEY* key_ = nullptr;
  PublicKey public_key_{};
};

// SHA-256 of the 32 public-key bytes as 64 lower-case hexadecimal digits.
std::string key_fingerprint(std::span<const std::uint8_t, kPublicKeySize> public_key);

}  // namespace wardend::enroll
