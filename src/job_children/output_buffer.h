#pragma once
// The output of one child-process stream (or one terminal session), kept so
// that readers can fetch it later in pieces by cursor.
//
// Released bytes live in a ring of the most recent 1 MiB; positions are
// absolute offsets in the stream, so a reader that fell behind learns that it
// missed bytes (`truncated`, `available_from`). When the buffer scans (every
// owner not started under the `developer` profile), pushed bytes are held back
// until the secret detector has looked at them together with the last 4 KiB
// released before them; a finding withholds the buffer for good: everything
// released is dropped and nothing more is stored.
//
// Not thread-safe: owners share a `SharedOutputBuffer` and lock its mutex.
//
//   auto shared = std::make_shared<SharedOutputBuffer>(/*scan_enabled=*/true);
//   { std::lock_guard lock(shared->mutex); shared->buffer.push(chunk); }
//   std::lock_guard lock(shared->mutex);
//   if (shared->buffer.withheld()) return blocked(authentication_secret);
//   OutputRead r = shared->buffer.read_with_cursor(65536, std::nullopt, std::nullopt);

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palix::job_children {

/// What a read returns; positions are absolute stream offsets.
struct OutputRead {
  std::string text;
  /// The position just after `text`.
  uint64_t cursor = 0;
  /// The requested position lay before the oldest byte still kept.
  bool truncated = false;
  /// Released bytes remain after `cursor`.
  bool has_more = false;
  /// The offset of the oldest byte still kept.
  uint64_t available_from = 0;
};

class OutputBuffer {
 public:
  /// The most recent released bytes that stay readable.
  static constexpr size_t kCapacity = 1048576;
  /// Released bytes scanned again with the next pending ones, and the most
  /// output without a line feed held back while scanning.
  static constexpr size_t kScanWindow = 4096;

  explicit OutputBuffer(bool scan_enabled) : scan_enabled_(scan_enabled) {}

  /// Takes one chunk of the stream: dropped when withheld, held back and
  /// scanned when scanning, else released at once.
  void push(std::string_view bytes);

  /// Scans the window and everything pending; on a finding withholds the
  /// buffer, else releases what is safe to show: with `final` everything, else
  /// up to the last line feed, else all but the last 4096 bytes.
  void release_safe_pending(bool final);

  /// The end of the stream (or a stop): the final release when the buffer
  /// scans and is not withheld, then `closed`.
  void finish();

  /// Reads at most `max_bytes` from the requested position: end minus
  /// `tail_bytes` when given, else `offset` when given, else the stored cursor;
  /// never before the oldest kept byte, never inside a UTF-8 character. Stores
  /// the new cursor.
  OutputRead read_with_cursor(uint64_t max_bytes, std::optional<uint64_t> offset, std::optional<uint64_t> tail_bytes);

  /// The same read without storing the cursor.
  OutputRead peek(uint64_t max_bytes, std::optional<uint64_t> offset, std::optional<uint64_t> tail_bytes) const;

  bool withheld() const { return withheld_; }
  bool closed() const { return closed_; }
  bool scan_enabled() const { return scan_enabled_; }
  uint64_t start_offset() const { return start_offset_; }
  uint64_t end_offset() const { return end_offset_; }
  uint64_t read_cursor() const { return read_cursor_; }

 private:
  void release(std::string_view bytes);
  void withhold();
  std::span<const uint8_t> first_half() const;
  std::span<const uint8_t> second_half() const;

  // The ring: `ring_` grows on demand up to `kCapacity`; `head_` is the index
  // of the oldest byte, `size_` the number of bytes held.
  std::vector<uint8_t> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  std::string pending_;
  std::string window_;
  uint64_t start_offset_ = 0;
  uint64_t end_offset_ = 0;
  uint64_t read_cursor_ = 0;
  bool withheld_ = false;
  bool closed_ = false;
  bool scan_enabled_ = false;
};

/// A buffer with the mutex its owners share it under.
struct SharedOutputBuffer {
  explicit SharedOutputBuffer(bool scan_enabled) : buffer(scan_enabled) {}
  std::mutex mutex;
  OutputBuffer buffer;
};

}  // namespace palix::job_children
