#pragma once
// Byte scanning shared by the JSON reader and writer: the length of a run of
// string bytes that need no attention (printable ASCII other than '"' and
// '\\'), and the validation of one UTF-8 sequence. Internal to src/protocol.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace palix::protocol::utf8_scan {

/// Number of leading bytes of `p[0..n)` that are ASCII 0x20..0x7F other than
/// '"' and '\\'.
inline size_t plain_ascii_run(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes >= 0x80 are negative, so one test finds both
    // control characters and non-ASCII bytes.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    uint64_t q = x ^ (ones * '"');
    uint64_t b = x ^ (ones * '\\');
    uint64_t special = ((x - ones * 0x20) & ~x) | ((q - ones) & ~q) | ((b - ones) & ~b) | x;
    special &= highs;
    if (special) {
      // Borrows only run towards later bytes, so the lowest flag is exact.
      return i + static_cast<size_t>(__builtin_ctzll(special) / 8);
    }
    i += 8;
  }
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

/// Index of the first '"' or '\\' in `p[i..n)`, or `n`.
inline size_t find_quote_or_backslash(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

/// One UTF-8 sequence's length and maximal invalid subpart (see common/text.h).
using ::palix::text::sequence_length;

}  // namespace palix::protocol::utf8_scan
