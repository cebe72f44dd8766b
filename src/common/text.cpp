/*
 * UTF-8 and ASCII text helpers: validation, byte counting, lossy repair, boundary search, decoding
 * and encoding one code point, trimming, case folding, quoting and epoch milliseconds.
 * valid_utf8_prefix skips ASCII runs in 16- or 8-byte blocks and hands multibyte sequences to
 * sequence_length. lossy_utf8 and debug_quote build on it, and debug_quote then walks the repaired
 * text with decode_at and append_utf8. decode_at and the trim functions expect input that is
 * already valid UTF-8.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace palix::text {

namespace {

// Selects the low seven bits of each byte, so a word ANDed with its complement is zero only when
// all eight bytes are ASCII.
constexpr uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;

// memcpy makes the unaligned eight-byte load well defined. Byte order does not matter to the
// per-byte tests that use it.
uint64_t load_word(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0, n = bytes.size();
  while (i < n) {
    // ASCII, the common case, sixteen bytes at a time with SSE2, else eight.
#if defined(__SSE2__)
    if (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
      // The movemask gathers each byte's high bit, so a zero mask means all sixteen bytes are
      // ASCII.
      i += 16;
      continue;
    }
#endif
    if (i + 8 <= n && (load_word(p + i) & ~kLowSevenBits) == 0) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    size_t len = sequence_length(p + i, n - i, bad);
    // Returns the offset of the first byte of the invalid or truncated sequence.
    if (!len) return i;
    i += len;
  }
  return n;
}

size_t count_byte(std::string_view bytes, char byte) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // The byte repeated in all eight lanes, so the XOR below zeroes exactly the matching bytes.
  const uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(byte);
  constexpr uint64_t kLowBits = 0x0101010101010101ULL;
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  size_t count = 0, i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has SSE2: each lane of `lanes`
  // counts the matches at its position for at most 255 blocks, then the lanes
  // are summed; the word loop below takes what is left.
  const __m128i needle = _mm_set1_epi8(byte);
  while (i + 16 <= n) {
    __m128i lanes = _mm_setzero_si128();
    const size_t round_end = i + 16 * std::min<size_t>((n - i) / 16, 255);
    for (; i < round_end; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A matching lane compares as 0xFF, which is -1, so subtracting it adds one.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, needle));
    }
    // Sums each eight-byte half of the lanes into its own 64-bit value; the two halves are then
    // added.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  while (i + 8 <= n) {
    // Bytes equal to `byte` become zero; the exact zero-byte test leaves the
    // high bit set in those bytes only. Each byte lane of `lanes` counts the
    // matches at its position (at most 255 words per round, so no lane
    // overflows); the lanes are summed once per round. No population count:
    // without a target flag for it the compiler calls a slow library routine.
    uint64_t lanes = 0;
    const size_t round_end = i + 8 * std::min<size_t>((n - i) / 8, 255);
    for (; i < round_end; i += 8) {
      const uint64_t v = load_word(p + i) ^ pattern;
      // For each byte b, (b & 0x7F) + 0x7F sets the high bit unless the low seven bits are zero,
      // and ORing b catches 0x80. After the NOT, only b == 0 keeps 0x80. For b = 0x00 the steps
      // give 0x7F, then 0x80; for b = 0x80 they give 0xFF, then 0. No sum carries into the next
      // byte.
      const uint64_t zero = ~(((v & kLowSevenBits) + kLowSevenBits) | v | kLowSevenBits);
      lanes += (zero >> 7) & kLowBits;
    }
    const uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    // Adjacent lanes are added into four 16-bit fields, each at most 510. The multiply gathers
    // their total, at most 2040, in the top 16 bits.
    count += static_cast<size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < n; ++i) count += p[i] == static_cast<unsigned char>(byte) ? 1 : 0;
  return count;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes) {
  size_t prefix = valid_utf8_prefix(bytes);
  if (prefix == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, prefix));
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = prefix, n = bytes.size();
  while (i < n) {
    size_t bad;
    size_t len = sequence_length(p + i, n - i, bad);
    if (len) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      // This is the UTF-8 encoding of U+FFFD. Skipping `bad` bytes replaces a whole maximal
      // invalid subpart, so E2 82 at the end of the input becomes one U+FFFD, not two.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

size_t floor_char_boundary(std::string_view text, size_t limit) {
  // Steps back over continuation bytes (10xxxxxx). For "é" (C3 A9) and limit 1, the result is 0.
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view text, size_t& pos) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char c = p[pos];
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text yields U+FFFD and advances one byte.
  if (pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For example, C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[pos + i] & 0x3F);
  pos += len;
  return cp;
}

// U+00E9 takes the two-byte branch: 0xC0 | 0x03 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_unicode_whitespace(decode_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Walks back to the lead byte of the last character so that decode_at reads it whole.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    if (!is_unicode_whitespace(decode_at(text, probe))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  // Vertical tab (0x0B) is not in this set, unlike in is_unicode_whitespace.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; every other byte, including non-ASCII ones, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quote(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = decode_at(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

uint64_t unix_ms(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Times before the epoch give 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t unix_ms_now() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace palix::text
