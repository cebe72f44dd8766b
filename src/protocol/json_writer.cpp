#include "protocol/json_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace palix::protocol {

namespace {

// A string is written straight into the output's spare capacity, a block of
// input at a time: plain bytes are copied by whole-block stores and escapes by
// fixed-size stores, so a step writes past its output a little. The encoder
// runs only while kStepRoom bytes of room are left.
constexpr size_t kStepRoom = 256;

// Input of at most this many bytes (a short string, or the end of a long one
// when the capacity is nearly used up) goes through a buffer on the stack, so
// that the output grows only when its bytes actually need the room.
constexpr size_t kStackInput = 256;
constexpr size_t kStackBuffer = 6 * kStackInput + kStepRoom;

constexpr char kHex[] = "0123456789abcdef";

// The escape of each byte below 0x80, as one 8-byte record: the bytes to
// write and, in the last byte, their count, so an escape is one fixed-size
// store. A byte that needs no escape stands for itself.
struct EscapeTable {
  char entry[128][8] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x80; ++c) set(c, {static_cast<char>(c)});
    for (int c = 0; c < 0x20; ++c) set(c, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]});
    set('\b', {'\\', 'b'});
    set('\t', {'\\', 't'});
    set('\n', {'\\', 'n'});
    set('\f', {'\\', 'f'});
    set('\r', {'\\', 'r'});
    set('"', {'\\', '"'});
    set('\\', {'\\', '\\'});
  }
  constexpr void set(int c, std::initializer_list<char> bytes) {
    char* e = entry[c];
    for (int k = 0; k < 8; ++k) e[k] = 0;
    int k = 0;
    for (char b : bytes) e[k++] = b;
    e[7] = static_cast<char>(k);
  }
};
constexpr EscapeTable kEscapes;

constexpr char kReplacement[4] = "\xEF\xBF\xBD";  // U+FFFD

constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

/// Writes the escape of ASCII byte `c` at `d` (8 bytes stored); returns the new end.
inline char* write_escape(char* d, unsigned char c) {
  const char* e = kEscapes.entry[c];
  std::memcpy(d, e, 8);
  return d + e[7];
}

/// Writes the UTF-8 sequence at `p` (4 bytes stored), or U+FFFD for its
/// maximal invalid subpart; `used` is the number of input bytes taken.
inline char* write_sequence(char* d, const unsigned char* p, size_t avail, size_t& used) {
  size_t bad = 0;
  const size_t len = text::sequence_length(p, avail, bad);
  if (len) {
    if (avail >= 4) {
      std::memcpy(d, p, 4);
    } else {
      std::memcpy(d, p, len);
    }
    used = len;
    return d + len;
  }
  std::memcpy(d, kReplacement, 4);
  used = bad;
  return d + 3;
}

/// The bytes of `p[0..n)`, n < 8, as one word made only of bytes of the
/// string (two overlapping halves, or its bytes repeated), read without going
/// past its end; spaces for the empty string.
inline uint64_t short_word(const unsigned char* p, size_t n) {
  if (n >= 4) {
    uint32_t first = 0;
    uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return first | (uint64_t{last} << 32);
  }
  if (n > 0) {
    const uint64_t bytes = p[0] | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
    return bytes | (bytes << 24) | (bytes << 48);
  }
  return 0x2020202020202020ULL;
}

// A block scanner gives, for kWidth bytes, a mask with one flag per byte that
// needs attention (`first` is the index of the lowest, `clear_below` drops the
// flags of the bytes before an index), and copies kWidth bytes.
// `special_short` tests a whole string shorter than kWidth the same way
// without reading past its end (its flags say whether, not where).
//
// `plain_utf8_extent` may also vouch for the non-ASCII bytes: when every
// multi-byte sequence that starts in the block is well formed, it returns the
// end of the last one (kWidth or up to 3 more) and `ascii_special` holds the
// flags of the ASCII bytes that need escapes; otherwise 0, and the block's
// sequences are checked one at a time.

#if defined(__SSE2__)
struct Sse2Block {
  static constexpr size_t kWidth = 16;
  using Mask = uint32_t;

  static __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void copy(char* d, const unsigned char* p) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), load(p)); }
  static Mask bits(__m128i m) { return static_cast<Mask>(_mm_movemask_epi8(m)); }
  static __m128i below_signed(__m128i x, int c) { return _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(c))); }
  static __m128i above_signed(__m128i x, int c) { return _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(c))); }
  static __m128i equal(__m128i x, int c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c))); }

  /// Flags of '"', '\\' and bytes below 0x20; in `non_ascii`, of bytes >= 0x80.
  static Mask special(const unsigned char* p, Mask& non_ascii) { return special_in(load(p), non_ascii); }
  /// `special` for a string of n < kWidth bytes, read without going past its
  /// end: two overlapping halves, or the word of `short_word` twice.
  static Mask special_short(const unsigned char* p, size_t n, Mask& non_ascii) {
    const __m128i x = n >= 8 ? _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)))
                             : _mm_set1_epi64x(static_cast<long long>(short_word(p, n)));
    return special_in(x, non_ascii);
  }
  static Mask special_in(__m128i x, Mask& non_ascii) {
    // The signed compare also flags bytes >= 0x80 (negative): those are
    // reported apart.
    const __m128i below_space = below_signed(x, 0x20);
    non_ascii = bits(x);
    return bits(_mm_or_si128(_mm_or_si128(equal(x, '"'), equal(x, '\\')), below_space)) & ~non_ascii;
  }
  static size_t first(Mask m) { return static_cast<size_t>(__builtin_ctz(m)); }
  static Mask clear_below(Mask m, size_t pos) { return pos >= 32 ? 0 : m & (~Mask{0} << pos); }

  static size_t plain_utf8_extent(const unsigned char* p) {
    // Flags over 32 bytes: the block and the bytes that may end its last sequence.
    // In signed terms 0x80..0xBF is -128..-65 and 0xC0..0xFF is -64..-1.
    auto flags = [p](auto test) -> Mask { return bits(test(load(p))) | (bits(test(load(p + 16))) << 16); };
    const Mask non_ascii = flags([](__m128i x) { return x; });
    const Mask continuation = flags([](__m128i x) { return below_signed(x, 0xC0); });
    const Mask from_c2 = flags([](__m128i x) { return above_signed(x, 0xC1); }) & non_ascii;
    const Mask from_e0 = flags([](__m128i x) { return above_signed(x, 0xDF); }) & non_ascii;
    const Mask from_f0 = flags([](__m128i x) { return above_signed(x, 0xEF); }) & non_ascii;
    const Mask from_f5 = flags([](__m128i x) { return above_signed(x, 0xF4); }) & non_ascii;
    const Mask in_block = 0xFFFF;
    const Mask leads = from_c2 & ~from_f5 & in_block;
    const Mask leads3 = from_e0 & ~from_f5 & in_block;
    const Mask leads4 = from_f0 & ~from_f5 & in_block;
    // Stray bytes: C0, C1, F5..FF.
    if ((non_ascii & ~continuation & ~leads & in_block) != 0) return 0;
    const Mask expected = (leads << 1) | (leads3 << 2) | (leads4 << 3);
    const size_t extent =
        expected ? std::max<size_t>(kWidth, 32 - static_cast<size_t>(__builtin_clz(expected))) : kWidth;
    const Mask in_extent = extent >= 32 ? ~Mask{0} : (Mask{1} << extent) - 1;
    if (((continuation ^ expected) & in_extent) != 0) return 0;
    // The second byte's narrower ranges after E0, ED, F0 and F4.
    const Mask from_a0 = flags([](__m128i x) { return above_signed(x, 0x9F); }) & continuation;
    const Mask from_90 = flags([](__m128i x) { return above_signed(x, 0x8F); }) & continuation;
    const Mask after_e0 = (flags([](__m128i x) { return equal(x, 0xE0); }) & in_block) << 1;
    const Mask after_ed = (flags([](__m128i x) { return equal(x, 0xED); }) & in_block) << 1;
    const Mask after_f0 = (flags([](__m128i x) { return equal(x, 0xF0); }) & in_block) << 1;
    const Mask after_f4 = (flags([](__m128i x) { return equal(x, 0xF4); }) & in_block) << 1;
    if ((after_e0 & ~from_a0) | (after_ed & from_a0) | (after_f0 & ~from_90) | (after_f4 & from_90)) return 0;
    return extent;
  }
};
#endif

// Eight bytes at a time in a general-purpose register: the portable path.
struct WordBlock {
  static constexpr size_t kWidth = 8;
  // One flag per byte, in bit 8k+7 for byte k.
  using Mask = uint64_t;

  static uint64_t load(const unsigned char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  static void copy(char* d, const unsigned char* p) { std::memcpy(d, p, 8); }

  static Mask special(const unsigned char* p, Mask& non_ascii) { return special_in(load(p), non_ascii); }
  static Mask special_short(const unsigned char* p, size_t n, Mask& non_ascii) {
    return special_in(short_word(p, n), non_ascii);
  }
  static Mask special_in(uint64_t x, Mask& non_ascii) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    // Per-byte tests on the low seven bits; no carry crosses a byte.
    const uint64_t low = x & ~highs;
    const uint64_t below_space = ~(low + ones * (0x80 - 0x20));
    const uint64_t quote = ~((low ^ (ones * '"')) + ones * 0x7F);
    const uint64_t backslash = ~((low ^ (ones * '\\')) + ones * 0x7F);
    non_ascii = x & highs;
    return (below_space | quote | backslash) & ~x & highs;
  }
  static size_t first(Mask m) { return static_cast<size_t>(__builtin_ctzll(m)) / 8; }
  static Mask clear_below(Mask m, size_t pos) { return pos >= 8 ? 0 : m & (~Mask{0} << (8 * pos)); }
  static size_t plain_utf8_extent(const unsigned char*) { return 0; }
};

#if defined(__SSE2__)
using NativeBlock = Sse2Block;
#else
using NativeBlock = WordBlock;
#endif

/// Whether `p[0..n)` holds a byte that needs an escape; if not, `non_ascii`
/// tells whether it holds bytes >= 0x80. Reads only the string's bytes: whole
/// blocks, the last one overlapping the one before, or a string shorter than a
/// block through `special_short`.
template <class Block>
bool has_escape(const unsigned char* p, size_t n, bool& non_ascii) {
  constexpr size_t W = Block::kWidth;
  typename Block::Mask high = 0;
  if (n < W) {
    if (Block::special_short(p, n, high)) return true;
  } else {
    for (size_t i = 0;; i += W) {
      const size_t at = std::min(i, n - W);
      typename Block::Mask block_high = 0;
      if (Block::special(p + at, block_high)) return true;
      high |= block_high;
      if (at == n - W) break;
    }
  }
  non_ascii = high != 0;
  return false;
}

/// Whether every multi-byte sequence in `p[0..n)` is well formed.
inline bool well_formed_utf8(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = text::sequence_length(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A string up to this long that needs no escape (keys, names, paths) is
// checked and then copied whole; a longer one goes to the block encoder, which
// copies plain runs as fast and finds its escapes in the same pass.
constexpr size_t kWholeCopy = kStackInput;

/// Whether `text` is written as it is: no escape and only well-formed UTF-8.
template <class Block>
bool written_as_is(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  bool non_ascii = false;
  if (n > kWholeCopy || has_escape<Block>(p, n, non_ascii)) return false;
  return !non_ascii || well_formed_utf8(p, n);
}

/// Writes the JSON string content of `p[pos..n)` at `d` while at least
/// kStepRoom bytes remain before `end`; advances `pos` and returns the new
/// end of the output.
template <class Block>
char* encode(const unsigned char* p, size_t& pos, size_t n, char* d, char* end) {
  constexpr size_t W = Block::kWidth;
  // A local index: stores through `d` could otherwise alias `pos`.
  size_t i = pos;
  while (i < n && static_cast<size_t>(end - d) >= kStepRoom) {
    if (n - i < 3 * W) {
      // The last bytes, one at a time (blocks read up to 3 widths ahead).
      const unsigned char c = p[i];
      if (is_plain(c)) {
        *d++ = static_cast<char>(c);
        ++i;
      } else if (c < 0x80) {
        d = write_escape(d, c);
        ++i;
      } else {
        size_t used = 0;
        d = write_sequence(d, p + i, n - i, used);
        i += used;
      }
      continue;
    }
    typename Block::Mask non_ascii = 0;
    typename Block::Mask mask = Block::special(p + i, non_ascii);
    // The block starts on a character boundary; `at` is the next byte of it
    // still to write and `extent` where the next block starts.
    size_t at = 0;
    size_t extent = W;
    if (non_ascii) extent = Block::plain_utf8_extent(p + i);
    if (extent != 0) {
      // Only ASCII bytes to escape.
      for (; mask; mask &= mask - 1) {
        const size_t k = Block::first(mask);
        Block::copy(d, p + i + at);
        d = write_escape(d + (k - at), p[i + k]);
        at = k + 1;
      }
    } else {
      // Some sequence is not well formed: each is checked on its own.
      extent = W;
      for (mask |= non_ascii; mask;) {
        const size_t k = Block::first(mask);
        Block::copy(d, p + i + at);
        d += k - at;
        const unsigned char c = p[i + k];
        if (c < 0x80) {
          d = write_escape(d, c);
          at = k + 1;
        } else {
          size_t used = 0;
          d = write_sequence(d, p + i + k, n - i - k, used);
          at = k + used;
        }
        mask = Block::clear_below(mask, at);
      }
    }
    extent = std::max(extent, at);
    if (at < extent) {
      Block::copy(d, p + i + at);
      if (extent - at > W) Block::copy(d + W, p + i + at + W);
      d += extent - at;
    }
    i += extent;
  }
  pos = i;
  return d;
}

/// Gives `op(char* data)` the string's storage of at least `size` bytes
/// without initialising it; `op` returns the length to keep (at most `size`).
template <class Op>
void overwrite(std::string& s, size_t size, Op op) {
  // libstdc++ 12 passes the grown capacity rather than `size` as the second
  // argument when it reallocates, so `op` is not given it.
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(size, [&op](char* data, size_t) { return op(data); });
#else
  s.resize(size);
  s.resize(op(s.data()));
#endif
}

/// Appends `"text"` with `text` copied as it is, after a comma when `comma`
/// and followed by a colon when kColon: one size update and one copy.
template <bool kColon>
void append_quoted(std::string& out, bool comma, std::string_view text) {
  const size_t size = out.size();
  const size_t n = text.size();
  const size_t total = size + comma + n + 2 + kColon;
  overwrite(out, total, [&](char* data) {
    char* d = data + size;
    *d = ',';
    d += comma;
    *d++ = '"';
    std::memcpy(d, text.data(), n);
    d += n;
    *d++ = '"';
    if constexpr (kColon) *d = ':';
    return total;
  });
}

/// Appends `text` as a JSON string literal through the encoder.
template <class Block>
void encode_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  out.push_back('"');
  while (n - i > kStackInput) {
    const size_t size = out.size();
    if (out.capacity() - size < kStepRoom) {
      // Room for the rest with its likely escapes; at least double.
      out.reserve(std::max(2 * out.capacity(), size + json_room(n - i) + 2 * kStepRoom));
    }
    const size_t capacity = out.capacity();
    overwrite(out, capacity, [&](char* data) {
      return static_cast<size_t>(encode<Block>(p, i, n, data + size, data + capacity) - data);
    });
  }
  while (i < n) {
    char buffer[kStackBuffer];
    const char* d = encode<Block>(p, i, n, buffer, buffer + sizeof buffer);
    out.append(buffer, static_cast<size_t>(d - buffer));
  }
  out.push_back('"');
}

template <class Block>
void append_string_with(std::string& out, std::string_view text) {
  if (written_as_is<Block>(text)) {
    append_quoted<false>(out, false, text);
  } else {
    encode_string<Block>(out, text);
  }
}

/// Appends `token`, which starts with a comma, with or without that comma.
void append_token(std::string& out, bool comma, std::string_view token) {
  out.append(token.data() + !comma, token.size() - !comma);
}

// "00" to "99", so that digits are written two at a time.
struct DigitPairs {
  char pair[100][2] = {};
  constexpr DigitPairs() {
    for (int v = 0; v < 100; ++v) {
      pair[v][0] = static_cast<char>('0' + v / 10);
      pair[v][1] = static_cast<char>('0' + v % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

inline void write_pair(char* d, uint32_t v) { std::memcpy(d, kDigitPairs.pair[v], 2); }

/// Writes the decimal digits of `n` so that they end just before `end`.
inline void write_digits(char* end, uint64_t n) {
  // Eight digits at a time as two independent halves, so that the divisions
  // do not wait on one another as a plain two-digit loop's do.
  while (n >= 100000000) {
    const uint64_t high = n / 100000000;
    const auto low = static_cast<uint32_t>(n - high * 100000000);
    const uint32_t upper = low / 10000;
    const uint32_t lower = low % 10000;
    end -= 8;
    write_pair(end, upper / 100);
    write_pair(end + 2, upper % 100);
    write_pair(end + 4, lower / 100);
    write_pair(end + 6, lower % 100);
    n = high;
  }
  auto m = static_cast<uint32_t>(n);
  while (m >= 100) {
    end -= 2;
    write_pair(end, m % 100);
    m /= 100;
  }
  if (m >= 10) {
    write_pair(end - 2, m);
  } else {
    end[-1] = static_cast<char>('0' + m);
  }
}

/// Appends `-` when `negative`, then the decimal digits of `magnitude`, after
/// a comma when `comma`: one size update, digits written in place.
void append_number(std::string& out, bool comma, bool negative, uint64_t magnitude) {
  const size_t size = out.size();
  const size_t total = size + comma + negative + decimal_digits(magnitude);
  overwrite(out, total, [&](char* data) {
    char* d = data + size;
    *d = ',';
    d += comma;
    *d = '-';
    write_digits(data + total, magnitude);
    return total;
  });
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_string_with<NativeBlock>(out, text); }

namespace detail {
void append_json_string_portable(std::string& out, std::string_view text) { append_string_with<WordBlock>(out, text); }
}  // namespace detail

void JsonWriter::key(std::string_view name) {
  if (written_as_is<NativeBlock>(name)) {
    append_quoted<true>(out_, need_comma_, name);
  } else {
    separate();
    encode_string<NativeBlock>(out_, name);
    out_.push_back(':');
  }
  need_comma_ = false;
}

void JsonWriter::null() {
  append_token(out_, need_comma_, ",null");
  need_comma_ = true;
}

void JsonWriter::value(std::string_view text) {
  if (written_as_is<NativeBlock>(text)) {
    append_quoted<false>(out_, need_comma_, text);
  } else {
    separate();
    encode_string<NativeBlock>(out_, text);
  }
  need_comma_ = true;
}

void JsonWriter::value(bool b) {
  append_token(out_, need_comma_, b ? std::string_view(",true") : std::string_view(",false"));
  need_comma_ = true;
}

void JsonWriter::write_unsigned(uint64_t n) {
  append_number(out_, need_comma_, false, n);
  need_comma_ = true;
}

void JsonWriter::write_signed(int64_t n) {
  const auto bits = static_cast<uint64_t>(n);
  append_number(out_, need_comma_, n < 0, n < 0 ? 0 - bits : bits);
  need_comma_ = true;
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

void JsonWriter::open(char c) {
  separate();
  out_.push_back(c);
  need_comma_ = false;
}

void JsonWriter::close(char c) {
  out_.push_back(c);
  need_comma_ = true;
}

}  // namespace palix::protocol
