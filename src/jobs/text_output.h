#pragma once
// Cutting raw output bytes to a byte limit without splitting a UTF-8 character.
// Every piece of file, process and terminal output passes through here before
// it becomes text in a job result.
//
//   std::string bytes = read_some(fd);
//   text_output::truncate_utf8_safe(bytes, limit);   // at most `limit` bytes
//   auto [text, next] = text_output::read_utf8_safe_deque(ring, cursor, 65536);

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palix::jobs::text_output {

/// Where to cut `bytes` so that at most `limit` bytes stay: at `limit`, unless a
/// complete, well-formed character starts before `limit` and ends after it, in
/// which case the cut moves back to that character's first byte. Malformed
/// sequences may be cut anywhere. Returns `bytes.size()` when it fits.
size_t utf8_safe_cut(std::string_view bytes, uint64_t limit);

/// Shortens `bytes` in place to `utf8_safe_cut(bytes, limit)`.
void truncate_utf8_safe(std::string& bytes, uint64_t limit);
void truncate_utf8_safe(std::vector<uint8_t>& bytes, uint64_t limit);

/// Text read out of a byte ring, and the logical index just after the bytes taken.
struct RingRead {
  std::string text;
  uint64_t next_cursor = 0;
};

/// Reads at most `limit` bytes of a ring, given as its two contiguous halves
/// (oldest bytes first), from the logical index `cursor`. A start inside a
/// character skips forward to the next character (the skipped bytes count
/// towards the next cursor); the end never splits a well-formed character.
/// The bytes taken are decoded lossily (invalid sequences become U+FFFD).
RingRead read_utf8_safe_deque(std::span<const uint8_t> first, std::span<const uint8_t> second, uint64_t cursor,
                              uint64_t limit);

/// The same over a `std::deque` ring.
RingRead read_utf8_safe_deque(const std::deque<uint8_t>& ring, uint64_t cursor, uint64_t limit);

}  // namespace palix::jobs::text_output
