#include "protocol/string_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace palix::protocol::string_scan {

namespace {

// Each block flags, in `attention`, the bytes that end a plain run and, in
// `quotes_backslashes`, the quotes and reverse solidi (with the quotes alone
// in `quotes`).

#if defined(__SSE2__)
struct Sse2Block {
  static constexpr size_t kWidth = 16;
  using Mask = uint32_t;

  static __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static Mask bits(__m128i m) { return static_cast<Mask>(_mm_movemask_epi8(m)); }
  static void store(char* d, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x); }
  static Mask attention(__m128i x, bool check_utf8) {
    // The signed compare also flags bytes >= 0x80 (negative).
    const Mask flags =
        bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                          _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))));
    return check_utf8 ? flags : flags & ~bits(x);
  }
  static Mask quotes_backslashes(const unsigned char* p, Mask& quotes) {
    const __m128i x = load(p);
    quotes = bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    return quotes | bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  }
  static size_t first(Mask m) { return static_cast<size_t>(std::countr_zero(m)); }
  static Mask flag(size_t k) { return Mask{1} << k; }
  static Mask clear_below(Mask m, size_t k) { return k >= kWidth ? 0 : m & (~Mask{0} << k); }
};
#endif

// Eight bytes at a time in a general-purpose register: the portable path.
struct WordBlock {
  static constexpr size_t kWidth = 8;
  using Mask = uint64_t;  // the flag of byte k in bit 8k+7

  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHighs = 0x8080808080808080ULL;

  static uint64_t load(const unsigned char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  static void store(char* d, uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(d, &x, 8);
  }
  // Per-byte tests on the low seven bits (no carry crosses a byte), kept
  // for the ASCII bytes.
  static uint64_t equal(uint64_t x, unsigned char c) {
    return ~(((x & ~kHighs) ^ (kOnes * c)) + kOnes * 0x7F) & ~x & kHighs;
  }
  static Mask attention(uint64_t x, bool check_utf8) {
    const uint64_t below_space = ~((x & ~kHighs) + kOnes * (0x80 - 0x20)) & ~x & kHighs;
    const uint64_t ascii = below_space | equal(x, '"') | equal(x, '\\');
    return check_utf8 ? ascii | (x & kHighs) : ascii;
  }
  static Mask quotes_backslashes(const unsigned char* p, Mask& quotes) {
    const uint64_t x = load(p);
    quotes = equal(x, '"');
    return quotes | equal(x, '\\');
  }
  static size_t first(Mask m) { return static_cast<size_t>(std::countr_zero(m)) / 8; }
  static Mask flag(size_t k) { return Mask{0x80} << (8 * k); }
  static Mask clear_below(Mask m, size_t k) { return k >= kWidth ? 0 : m & (~Mask{0} << (8 * k)); }
};

#if defined(__SSE2__)
using Block = Sse2Block;
#else
using Block = WordBlock;
#endif

}  // namespace

// The block loops test `i + W <= n`, never `n - i >= W`: a position that has
// passed the end (as after an escape whose reverse solidus is the text's last
// byte) must end them, not wrap the difference and let them load past the text.

size_t plain_ascii_end(const unsigned char* p, size_t i, size_t n, bool check_utf8) {
  while (i + Block::kWidth <= n) {
    if (const auto m = Block::attention(Block::load(p + i), check_utf8)) return i + Block::first(m);
    i += Block::kWidth;
  }
  while (i < n && !ends_plain_run(p[i], check_utf8)) ++i;
  return i;
}

size_t string_end(const unsigned char* p, size_t i, size_t n) {
  constexpr size_t W = Block::kWidth;
  while (i + W <= n) {
    Block::Mask quotes = 0;
    Block::Mask m = Block::quotes_backslashes(p + i, quotes);
    size_t next = i + W;
    while (m) {
      const size_t k = Block::first(m);
      if (quotes & Block::flag(k)) return i + k;
      if (k + 2 > W) {
        // The escaped byte opens the next block; past the end when the
        // reverse solidus is the text's last byte.
        next = i + k + 2;
        break;
      }
      m = Block::clear_below(m, k + 2);
    }
    i = next;
  }
  while (i < n) {
    if (p[i] == '"') return i;
    i += p[i] == '\\' ? 2 : 1;
  }
  return n;
}

void decode_plain(const unsigned char* p, size_t& i, size_t n, char*& d, const char* limit, bool check_utf8) {
  constexpr size_t W = Block::kWidth;
  if (i + W >= n || static_cast<size_t>(limit - d) < kDecodeRoom) return;
  // Locals: stores through the output could otherwise alias the positions.
  size_t at = i;
  char* out = d;
  // A step writes no more bytes than it reads: while `at` stays below
  // `stop`, a byte follows the block and the room holds.
  const size_t stop = std::min(n - W, at + static_cast<size_t>(limit - out) - kDecodeRoom + 1);
  while (at < stop) {
    const auto x = Block::load(p + at);
    Block::store(out, x);
    const auto m = Block::attention(x, check_utf8);
    if (!m) {
      at += W;
      out += W;
      continue;
    }
    const size_t k = Block::first(m);
    at += k;
    out += k;
    // A byte follows: at + 1 < n, as at < n - W before the step.
    if (p[at] != '\\') break;
    const unsigned char decoded = kShortEscapes[p[at + 1]];
    if (!decoded) break;
    *out++ = static_cast<char>(decoded);
    at += 2;
  }
  i = at;
  d = out;
}

}  // namespace palix::protocol::string_scan
