/*
 * Keeps an Ed25519 device key as a base64url seed in a private file, and signs with it.
 * IdentityError records a kind with path, errno, cause or lengths, and renders them into a
 * message. load checks the path with lstat, reopens it without following links, forces mode 0600
 * and decodes the seed, wiping buffers on every path. load_or_generate runs only after a not-found
 * load. It creates missing parents, writes a fresh seed to a temporary file, links it into place
 * only if nothing is there, and loads the other creator's key when one won first.
 */
#include "identity/device_identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/build_target.h"
#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace palix::identity {

namespace {

// Ed25519 private keys are 32-byte seeds; from_seed rejects any other decoded length as
// InvalidLength.
constexpr size_t kSeedBytes = 32;

// Messages show paths after lossy UTF-8 conversion, since a path may hold any bytes.
std::string display_path(std::string_view path) { return text::lossy_utf8(path); }

}  // namespace

IdentityError IdentityError::io(std::string path, int err) { return io(std::move(path), err, os_error_text(err)); }

IdentityError IdentityError::io(std::string path, int err, std::string cause) {
  IdentityError e;
  e.kind_ = Kind::Io;
  e.path_ = std::move(path);
  e.os_errno_ = err;
  e.cause_ = std::move(cause);
  return e;
}

IdentityError IdentityError::base64(std::string detail) {
  IdentityError e;
  e.kind_ = Kind::Base64;
  e.cause_ = std::move(detail);
  return e;
}

IdentityError IdentityError::invalid_length(size_t expected, size_t actual) {
  IdentityError e;
  e.kind_ = Kind::InvalidLength;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

IdentityError IdentityError::unsafe_file_type(std::string path) {
  IdentityError e;
  e.kind_ = Kind::UnsafeFileType;
  e.path_ = std::move(path);
  return e;
}

// Only a missing path (ENOENT) counts as not found; load_or_generate creates a key in that case
// alone.
bool IdentityError::is_not_found() const { return kind_ == Kind::Io && os_errno_ == ENOENT; }

std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("identity I/O failed for {}: {}", display_path(path_), cause_);
    case Kind::Base64:
      return fmt::format("invalid base64 identity material: {}", cause_);
    case Kind::InvalidLength:
      return fmt::format("invalid key material length: expected {} bytes, got {}", expected_, actual_);
    case Kind::UnsafeFileType:
      return fmt::format("identity path must be a regular file and not a symlink: {}", display_path(path_));
    case Kind::PublicKey:
      return fmt::format("invalid Ed25519 public key: {}", cause_);
    case Kind::Verification:
      return "Ed25519 signature verification failed";
  }
  return {};
}

Error IdentityError::to_error() const {
  // Kinds without a cause (InvalidLength, UnsafeFileType, Verification) give the message alone;
  // otherwise the cause is wrapped with the message as context.
  Error error = cause_.empty() ? Error(message()) : Error(cause_).context(message());
  return error;
}

namespace {

// Explains why `text` is not canonical URL-safe base64 without padding.
std::string base64_failure(std::string_view text) {
  // The first character outside the URL-safe alphabet decides the report, e.g. "ab=c" gives
  // "Invalid symbol 61, offset 2.".
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i);
  }
  // No base64 length leaves a remainder of 1, e.g. 5 characters; any other length with valid
  // symbols is blamed on its last symbol.
  if (text.size() % 4 == 1) return "Invalid input length.";
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text.back()), text.size() - 1);
}

// Creates `dir` and any missing ancestors with mode 0777 less the umask.
bool create_dir_all(const std::string& dir, int& err) {
  size_t pos = 0;
  while (true) {
    // The search starts past the current slash, so each prefix is created in turn: "/a/b" tries
    // "/a" then "/a/b", and a leading slash never yields an empty part.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0) {
      int e = errno;
      struct stat st;
      // An existing entry is accepted only when it is a directory; an existing file is reported as
      // ENOTDIR.
      if (e != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = e == EEXIST ? ENOTDIR : e;
        return false;
      }
    }
    if (pos == std::string::npos) return true;
  }
}

// The directory that holds `path`, "" when the path has no directory part.
std::string parent_of(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "b"
  // Separating slashes are dropped: "a//key" gives "a", "/key" gives "/", "key" gives "".
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  size_t keep = slash;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  return keep == 0 ? "/" : path.substr(0, keep);
}

std::string file_name_of(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  // "dir/key/" gives "key"; both "/" and "" give an empty name.
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

// Puts the finished temporary file at `path` only if nothing is there yet.
int link_exclusive(const std::string& temp, const std::string& path) {
  // When the target exists, link fails with EEXIST and that error is returned, so the caller can
  // load the existing key.
  if (::link(temp.c_str(), path.c_str()) == 0) return 0;
  int err = errno;
  // Only errors that mean hard links are unsupported fall back to the rename.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
  // File systems without hard links: an exclusive rename does the same.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

void sync_directory(const std::string& dir) {
  // An empty directory part means the current directory; a failure to open or fsync is ignored.
  int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// The key is held untyped; this deleter frees it as the EVP_PKEY it is.
void DeviceIdentity::KeyDeleter::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

DeviceIdentity::~DeviceIdentity() = default;

IdentityResult<DeviceIdentity> DeviceIdentity::from_seed(std::string_view seed) {
  // The length is checked before OpenSSL sees the bytes.
  if (seed.size() != kSeedBytes) return std::unexpected(IdentityError::invalid_length(kSeedBytes, seed.size()));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) {
    // Any 32 bytes are a valid Ed25519 seed; only exhaustion gets here.
    std::fputs("fatal: could not derive the Ed25519 device key\n", stderr);
    std::abort();
  }
  return DeviceIdentity(key);
}

IdentityResult<DeviceIdentity> DeviceIdentity::load(const std::string& path) {
  // An embedded NUL would cut the path short at the system call, so it is refused as EINVAL first.
  if (path.find('\0') != std::string::npos) return std::unexpected(IdentityError::io(path, EINVAL));
  struct stat st;
  // lstat does not follow links, so a symlink at the path fails the next check as UnsafeFileType.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IdentityError::io(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IdentityError::unsafe_file_type(path));

  // Open without following a link and work on that descriptor only, so the
  // file that is made private is the file that is read.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    // O_NOFOLLOW makes a link that appeared after the lstat fail with ELOOP, which is reported as
    // not a regular file.
    if (err == ELOOP) return std::unexpected(IdentityError::io(path, EACCES, "private state must be a regular file"));
    if (err != EACCES) return std::unexpected(IdentityError::io(path, err));
    // Unreadable to its owner: make it private first, then open it again.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(IdentityError::io(path, errno));
    fd.reset(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(IdentityError::io(path, errno));
  }
  // The type is checked again on the open descriptor, in case the path changed after lstat;
  // O_NONBLOCK keeps the open from blocking on a FIFO placed there.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IdentityError::io(path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IdentityError::io(path, EACCES, "private state must be a regular file"));
  // All mode bits, including setuid, setgid and sticky, are compared; anything other than exactly
  // 0600, e.g. 0644, is narrowed before reading.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(IdentityError::io(path, errno));

  // Sized up front so that reading leaves no partial copy of the key behind.
  std::string content;
  // The reservation is capped at 64 KiB plus one byte, e.g. a 100-byte file reserves 101.
  content.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, 64 * 1024)) + 1);
  if (auto read = read_to_end(fd.get(), content); !read) {
    // A read error with no OS errno is reported as EIO.
    const int err = read.error().os_error().value_or(EIO);
    OPENSSL_cleanse(content.data(), content.size());
    return std::unexpected(IdentityError::io(path, err));
  }
  // Text that is not UTF-8 is reported as an I/O error with EILSEQ.
  if (!text::is_valid_utf8(content)) {
    OPENSSL_cleanse(content.data(), content.size());
    return std::unexpected(IdentityError::io(path, EILSEQ, "stream did not contain valid UTF-8"));
  }

  std::string_view encoded = text::trim(content);
  auto seed = crypto::base64url_decode(encoded);
  if (!seed) {
    // The error text is built before the wipe, because `encoded` points into `content`.
    auto error = IdentityError::base64(base64_failure(encoded));
    OPENSSL_cleanse(content.data(), content.size());
    return std::unexpected(std::move(error));
  }
  // The file text and the decoded seed are both wiped once the key exists or the seed is refused.
  OPENSSL_cleanse(content.data(), content.size());
  auto identity = from_seed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return identity;
}

IdentityResult<DeviceIdentity> DeviceIdentity::load_or_generate(const std::string& path) {
  auto loaded = load(path);
  // A loaded key, or any failure other than not-found, is returned unchanged, so a corrupt key
  // file is never replaced.
  if (loaded || !loaded.error().is_not_found()) return loaded;
  // For example "" or "/".
  if (file_name_of(path).empty()) return loaded;  // an empty path names no file to create

  std::string parent = parent_of(path);
  if (!parent.empty()) {
    struct stat st;
    // Recorded before creation, so the immediate parent is narrowed to 0700 only when this call
    // created it; existing parents keep their mode.
    bool existed = ::stat(parent.c_str(), &st) == 0;
    int err = 0;
    if (!create_dir_all(parent, err)) return std::unexpected(IdentityError::io(parent, err));
    if (!existed && ::chmod(parent.c_str(), 0700) != 0) return std::unexpected(IdentityError::io(parent, errno));
  }

  std::array<uint8_t, kSeedBytes> seed;
  crypto::random_bytes(seed);
  std::string encoded = crypto::base64url_encode(seed);
  // The key is derived before the seed is wiped; the encoded copy lives until it is written.
  auto identity = from_seed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  OPENSSL_cleanse(seed.data(), seed.size());

  // The key is written to a private temporary file beside the target and then
  // linked into place only if the target still does not exist: readers never
  // see a partly written key, and of two concurrent creators exactly one wins.
  std::string dir = parent;
  // The temporary file sits beside the target, so the link or rename stays on one file system. A
  // random id keeps concurrent creators apart, and the separator is skipped for "" and for a
  // trailing slash.
  std::string temp = fmt::format("{}{}.{}.corvane-{}.tmp", dir, dir.empty() || dir.ends_with('/') ? "" : "/",
                                 file_name_of(path), crypto::uuid_v4());
  UniqueFd fd(open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return std::unexpected(IdentityError::io(path, errno));
  }
  int err = 0;
  auto write = write_all(fd.get(), encoded);
  bool written = write.has_value();
  // A write error with no OS errno becomes EIO.
  if (!written) err = write.error().os_error().value_or(EIO);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  // The key is flushed to disk before it becomes visible at the target.
  if (written && ::fsync(fd.get()) != 0) {
    err = errno;
    written = false;
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(IdentityError::io(path, err));
  }
  err = link_exclusive(temp, path);
  ::unlink(temp.c_str());
  // Another creator won: its key is loaded and the one made here is dropped.
  if (err == EEXIST) return load(path);
  if (err != 0) return std::unexpected(IdentityError::io(path, err));
  // Syncs the directory so that the new entry itself is kept.
  sync_directory(dir);
  return identity;
}

std::string DeviceIdentity::public_key() const {
  // Ed25519 public keys are 32 bytes; `len` receives the size actually written.
  std::array<uint8_t, 32> raw;
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_.get()), raw.data(), &len);
  return crypto::base64url_encode(std::span<const uint8_t>(raw.data(), len));
}

std::string DeviceIdentity::challenge_text(std::string_view device_id, std::string_view nonce) {
  std::string text;
  // The extra 2 bytes hold the two newline separators.
  text.reserve(build::kChallengeTag.size() + device_id.size() + nonce.size() + 2);
  text += build::kChallengeTag;
  text += '\n';
  text += device_id;
  text += '\n';
  // No trailing newline: device "d1" and nonce "n1" give the tag followed by "\nd1\nn1".
  text += nonce;
  return text;
}

std::string DeviceIdentity::sign_challenge(std::string_view device_id, std::string_view nonce) const {
  std::string message = challenge_text(device_id, nonce);
  // Ed25519 signatures are 64 bytes.
  std::array<uint8_t, 64> signature;
  size_t len = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Pure Ed25519: no digest, no context; fails only on memory exhaustion.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1 ||
      EVP_DigestSign(ctx, signature.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    std::fputs("fatal: Ed25519 signing failed\n", stderr);
    std::abort();
  }
  // The context is freed here only, since every failure aborts.
  EVP_MD_CTX_free(ctx);
  return crypto::base64url_encode(std::span<const uint8_t>(signature.data(), len));
}

}  // namespace palix::identity
