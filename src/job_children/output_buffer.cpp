/*
 * Keeps released stream bytes in a ring that grows up to kCapacity and then overwrites its oldest
 * bytes, while start_offset_ and end_offset_ count absolute stream positions. When scanning, push
 * appends to pending_ and release_safe_pending scans window_ plus pending_, handing only a safe
 * prefix to release. A finding calls withhold, which empties every store and sets withheld_, so
 * later pushes are dropped. peek maps an absolute position onto the ring's two halves, and
 * read_with_cursor also stores the cursor.
 */
#include "job_children/output_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "jobs/text_output.h"
#include "security/secrets.h"

namespace palix::job_children {

namespace {

// Clamps at the largest uint64_t instead of wrapping: max - 1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

void OutputBuffer::release(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  uint64_t dropped = 0;
  if (n >= kCapacity) {
    // Only the last `kCapacity` bytes survive: everything held and the front
    // of the chunk are dropped.
    dropped = size_ + (n - kCapacity);
    ring_.assign(data + (n - kCapacity), data + n);
    head_ = 0;
    size_ = kCapacity;
  } else {
    // Growth at least doubles: an empty ring taking 100 bytes gets 100, and a full 100-byte ring
    // taking 10 more gets 200, both capped at kCapacity.
    if (size_ + n > ring_.size() && ring_.size() < kCapacity) {
      // Grow and straighten the ring.
      const size_t grown = std::min(kCapacity, std::max(size_ + n, ring_.size() * 2));
      std::vector<uint8_t> next(grown);
      const auto a = first_half();
      const auto b = second_half();
      // An empty ring has no storage yet: its halves have null data, which
      // memcpy must not be given even for zero bytes.
      if (!a.empty()) std::memcpy(next.data(), a.data(), a.size());
      if (!b.empty()) std::memcpy(next.data() + a.size(), b.data(), b.size());
      ring_ = std::move(next);
      head_ = 0;
    }
    // Only reached once the ring is at kCapacity; the oldest bytes are dropped by moving head_, so
    // a full ring taking 10 bytes drops 10.
    if (size_ + n > ring_.size()) {
      const size_t drop = size_ + n - ring_.size();
      head_ = (head_ + drop) % ring_.size();
      size_ -= drop;
      dropped = drop;
    }
    // New bytes start just after the newest held byte and wrap to index 0 when they run past the
    // end of storage.
    size_t tail = (head_ + size_) % ring_.size();
    const size_t first = std::min(n, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, data, first);
    if (first < n) std::memcpy(ring_.data(), data + first, n - first);
    size_ += n;
  }
  start_offset_ = saturating_add(start_offset_, dropped);
  end_offset_ = saturating_add(end_offset_, bytes.size());
  // window_ keeps the last kScanWindow released bytes for the next scan.
  if (scan_enabled_) {
    if (bytes.size() >= kScanWindow) {
      window_.assign(bytes.substr(bytes.size() - kScanWindow));
    } else {
      window_.append(bytes);
      if (window_.size() > kScanWindow) window_.erase(0, window_.size() - kScanWindow);
    }
  }
}

std::span<const uint8_t> OutputBuffer::first_half() const {
  if (ring_.empty()) return {};
  return {ring_.data() + head_, std::min(size_, ring_.size() - head_)};
}

std::span<const uint8_t> OutputBuffer::second_half() const {
  if (ring_.empty()) return {};
  const size_t first = std::min(size_, ring_.size() - head_);
  return {ring_.data(), size_ - first};
}

void OutputBuffer::push(std::string_view bytes) {
  if (withheld_) return;
  if (!scan_enabled_) {
    release(bytes);
    return;
  }
  pending_.append(bytes);
  release_safe_pending(false);
}

void OutputBuffer::withhold() {
  withheld_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  window_.clear();
  ring_.clear();
  ring_.shrink_to_fit();
  head_ = 0;
  size_ = 0;
  // Offsets stay monotonic: everything before the end now counts as dropped, so a reader asking
  // for an older offset gets truncated.
  start_offset_ = end_offset_;
  read_cursor_ = end_offset_;
}

void OutputBuffer::release_safe_pending(bool final) {
  // Scanning the released window together with pending_ catches a secret split across two chunks.
  std::string scanned = window_;
  scanned += pending_;
  if (secrets::scan_authentication_secret(text::lossy_utf8(scanned))) {
    withhold();
    return;
  }
  size_t n = 0;
  if (final) {
    n = pending_.size();
  } else if (const size_t lf = pending_.rfind('\n'); lf != std::string::npos) {
    n = lf + 1;
  } else if (pending_.size() > kScanWindow) {
    // For example, 5000 pending bytes without a line feed release 904 and keep the last 4096.
    n = pending_.size() - kScanWindow;
  }
  if (n == 0) return;
  release(std::string_view(pending_).substr(0, n));
  pending_.erase(0, n);
}

void OutputBuffer::finish() {
  if (!withheld_ && scan_enabled_) release_safe_pending(true);
  closed_ = true;
}

OutputRead OutputBuffer::peek(uint64_t max_bytes, std::optional<uint64_t> offset,
                              std::optional<uint64_t> tail_bytes) const {
  uint64_t requested = read_cursor_;
  if (tail_bytes) {
    // With end 100, a tail of 30 gives 70; a tail longer than the stream gives 0.
    requested = end_offset_ > *tail_bytes ? end_offset_ - *tail_bytes : 0;
  } else if (offset) {
    requested = *offset;
  }
  const uint64_t position = std::clamp(requested, start_offset_, end_offset_);
  auto read = jobs::text_output::read_utf8_safe_deque(first_half(), second_half(), position - start_offset_, max_bytes);
  OutputRead out;
  out.text = std::move(read.text);
  out.cursor = saturating_add(start_offset_, read.next_cursor);
  // Compares the unclamped request, so a position that was clamped up to start_offset_ reports the
  // loss.
  out.truncated = requested < start_offset_;
  out.has_more = out.cursor < end_offset_;
  out.available_from = start_offset_;
  return out;
}

OutputRead OutputBuffer::read_with_cursor(uint64_t max_bytes, std::optional<uint64_t> offset,
                                          std::optional<uint64_t> tail_bytes) {
  OutputRead out = peek(max_bytes, offset, tail_bytes);
  read_cursor_ = out.cursor;
  return out;
}

}  // namespace palix::job_children
