#pragma once
// The device identity: an Ed25519 key pair whose 32-byte seed lives in a
// private file, shared by `palix-agent` and `palix`.
//
//   auto identity = palix::identity::DeviceIdentity::load_or_generate(path);
//   if (!identity) return std::unexpected(identity.error().to_error());
//   send(identity->public_key());
//   send(identity->sign_challenge(device_id, nonce));
//
// File format: the seed as URL-safe base64 without padding (43 characters, no
// line end). Loading ignores surrounding white space, refuses links and
// anything but a regular file, and resets the mode to 0600.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix::identity {

/// The failure of loading or creating a device identity.
class IdentityError {
 public:
  enum class Kind { Io, Base64, InvalidLength, UnsafeFileType, PublicKey, Verification };

  /// "identity I/O failed for {path}: {cause}"; `cause` is the OS error text.
  static IdentityError io(std::string path, int err);
  /// An I/O failure whose cause has its own message (still tied to `err`).
  static IdentityError io(std::string path, int err, std::string cause);
  /// "invalid base64 identity material: {detail}".
  static IdentityError base64(std::string detail);
  /// "invalid key material length: expected {} bytes, got {}".
  static IdentityError invalid_length(size_t expected, size_t actual);
  /// "identity path must be a regular file and not a symlink: {path}".
  static IdentityError unsafe_file_type(std::string path);

  Kind kind() const { return kind_; }
  /// The OS error number of an `Io` failure.
  std::optional<int> os_error() const { return os_errno_; }
  /// True for an `Io` failure caused by a missing file.
  bool is_not_found() const;
  /// The error's own message (without its cause).
  std::string message() const;
  /// The message with its cause as an error chain, for start-up reports.
  Error to_error() const;

 private:
  Kind kind_ = Kind::Io;
  std::string path_;
  std::string cause_;
  std::optional<int> os_errno_;
  size_t expected_ = 0;
  size_t actual_ = 0;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

class DeviceIdentity {
 public:
  /// Loads the identity from `path` (see the file format above).
  static IdentityResult<DeviceIdentity> load(const std::string& path);
  /// Loads the identity, or creates the file with a fresh random seed when it
  /// does not exist. A missing parent directory is created (mode 0700); a
  /// bare file name lives in the current directory. The file appears whole or
  /// not at all: a concurrent creator's key wins and is loaded.
  static IdentityResult<DeviceIdentity> load_or_generate(const std::string& path);
  /// Derives the identity from a 32-byte seed.
  static IdentityResult<DeviceIdentity> from_seed(std::string_view seed);

  DeviceIdentity(DeviceIdentity&&) noexcept = default;
  DeviceIdentity& operator=(DeviceIdentity&&) noexcept = default;
  ~DeviceIdentity();

  /// The 32-byte public key as URL-safe base64 without padding (43 characters).
  std::string public_key() const;
  /// The Ed25519 signature of `challenge_text(device_id, nonce)` as URL-safe
  /// base64 without padding (86 characters).
  std::string sign_challenge(std::string_view device_id, std::string_view nonce) const;

  /// The signed text: tag, "\n", device id, "\n", nonce; no final line feed.
  static std::string challenge_text(std::string_view device_id, std::string_view nonce);

 private:
  struct KeyDeleter {
    void operator()(void* key) const;
  };
  explicit DeviceIdentity(void* key) : key_(key) {}
  std::unique_ptr<void, KeyDeleter> key_;
};

}  // namespace palix::identity
