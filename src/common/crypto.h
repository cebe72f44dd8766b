#pragma once
// Small wrappers over OpenSSL: digests, the system random source, identifiers
// and the URL-safe base64 form used for keys and signatures.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palix::crypto {

/// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

/// Incremental SHA-256 for streamed content.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  /// Finishes the digest; the object must not be updated afterwards.
  std::string hex();

 private:
  void* ctx_;
};

/// Fills `out` from the operating system's random source; aborts if it fails.
void random_bytes(std::span<uint8_t> out);

/// A fresh UUID version 4 in the hyphenated lowercase form.
std::string uuid_v4();

/// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(std::span<const uint8_t> data);
/// Decodes URL-safe base64 without padding; nullopt on any invalid character or length.
std::optional<std::string> base64url_decode(std::string_view text);

/// Lowercase hexadecimal of `data`.
std::string hex(std::span<const uint8_t> data);

}  // namespace palix::crypto
