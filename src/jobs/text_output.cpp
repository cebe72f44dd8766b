/*
 * Finds cut points in raw output bytes that keep whole UTF-8 characters, and reads a window of a
 * byte ring as text. `utf8_safe_cut` picks the length, and the `truncate_utf8_safe` overloads
 * apply it to strings and byte vectors. Both ring readers skip a partial character at the cursor,
 * copy up to `limit + 3` bytes, cut that copy with `utf8_safe_cut` and decode it lossily.
 */
#include "jobs/text_output.h"

#include <algorithm>
#include <limits>

#include "common/text.h"

namespace palix::jobs::text_output {

namespace {

bool is_continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Width of the character a lead byte starts; 0 for anything that is not a lead byte.
size_t lead_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

size_t utf8_safe_cut(std::string_view bytes, uint64_t limit) {
  const size_t length = bytes.size();
  if (length <= limit) return length;
  if (limit == 0) return 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const size_t cut = static_cast<size_t>(limit);
  // A byte at the cut that is not a continuation byte means no character is split. Example: bytes
  // 61 C3 A9 with limit 2 see A9 here, step back to C3 at 1, and return 1.
  if (!is_continuation(at(cut))) return cut;
  size_t q = cut;
  while (q > 0 && is_continuation(at(q))) --q;
  const size_t width = lead_width(at(q));
  // The cut stays put when the lead byte is invalid, when its character ends at or before the cut,
  // or when the character would run past the end of the bytes.
  if (width < 2 || q + width <= cut || q + width > length) return cut;
  for (size_t i = q + 1; i < q + width; ++i) {
    if (!is_continuation(at(i))) return cut;
  }
  return q;
}

void truncate_utf8_safe(std::string& bytes, uint64_t limit) { bytes.resize(utf8_safe_cut(bytes, limit)); }

void truncate_utf8_safe(std::vector<uint8_t>& bytes, uint64_t limit) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bytes.resize(utf8_safe_cut(view, limit));
}

RingRead read_utf8_safe_deque(std::span<const uint8_t> first, std::span<const uint8_t> second, uint64_t cursor,
                              uint64_t limit) {
  const size_t length = first.size() + second.size();
  auto at = [&](size_t i) { return i < first.size() ? first[i] : second[i - first.size()]; };
  // A cursor past the end clamps to the length, giving empty text with `next_cursor` equal to the
  // length.
  size_t start = static_cast<size_t>(std::min<uint64_t>(cursor, length));
  while (start < length && is_continuation(at(start))) ++start;
  const size_t remaining = length - start;
  // Three bytes past the limit are enough to see whether a character of up to four bytes that
  // begins before the limit is complete.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(saturating_add(limit, 3), remaining));

  std::string scratch;
  scratch.reserve(take);
  const size_t end = start + take;
  // Copies the logical range from `start` to `end`, which may lie in either half or span both.
  if (start < first.size()) {
    const size_t stop = std::min(end, first.size());
    scratch.append(reinterpret_cast<const char*>(first.data()) + start, stop - start);
  }
  if (end > first.size()) {
    const size_t from = start > first.size() ? start - first.size() : 0;
    scratch.append(reinterpret_cast<const char*>(second.data()) + from, end - first.size() - from);
  }
  truncate_utf8_safe(scratch, limit);
  RingRead out;
  // Counting from `start` rather than `cursor` makes the skipped leading continuation bytes part
  // of the advance.
  out.next_cursor = saturating_add(start, scratch.size());
  out.text = palix::text::lossy_utf8(scratch);
  return out;
}

RingRead read_utf8_safe_deque(const std::deque<uint8_t>& ring, uint64_t cursor, uint64_t limit) {
  const size_t length = ring.size();
  size_t start = static_cast<size_t>(std::min<uint64_t>(cursor, length));
  while (start < length && is_continuation(ring[start])) ++start;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(saturating_add(limit, 3), length - start));
  std::string scratch(ring.begin() + static_cast<std::ptrdiff_t>(start),
                      ring.begin() + static_cast<std::ptrdiff_t>(start + take));
  truncate_utf8_safe(scratch, limit);
  RingRead out;
  out.next_cursor = saturating_add(start, scratch.size());
  out.text = palix::text::lossy_utf8(scratch);
  return out;
}

}  // namespace palix::jobs::text_output
