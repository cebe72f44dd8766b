#pragma once
// Text helpers shared by every part of both programs.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace palix::text {

/// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when the
/// bytes there are not one; then `bad` is the length of the maximal invalid
/// subpart (at least 1), the unit that one U+FFFD replaces.
inline size_t sequence_length(const unsigned char* p, size_t avail, size_t& bad) {
  unsigned char c = p[0];
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (k >= avail) return 0;
    unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    bad = k + 1;
  }
  return need;
}

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Number of bytes of `bytes` equal to `byte`.
size_t count_byte(std::string_view bytes, char byte);

/// Length of the longest valid UTF-8 prefix of `bytes`.
size_t valid_utf8_prefix(std::string_view bytes);

/// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The largest index <= `limit` that does not split a UTF-8 character of `text`
/// (assumes `text` is valid UTF-8 up to that point).
size_t floor_char_boundary(std::string_view text, size_t limit);

/// True when `c` is a Unicode White_Space code point.
bool is_unicode_whitespace(char32_t c);

/// Removes leading and trailing Unicode white space (`text` must be valid UTF-8).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// Removes leading and trailing ASCII white space (space, \t, \n, \f, \r).
std::string_view trim_ascii(std::string_view text);

/// ASCII lower-casing.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

/// A quoted, escaped rendering of `text` for messages: "..." with \", \\, \n,
/// \r, \t, \0 and other control characters as \u{..}.
std::string debug_quote(std::string_view text);

/// Decodes one code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t decode_at(std::string_view text, size_t& pos);
/// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

/// Milliseconds since the unix epoch; 0 before the epoch, saturating at the maximum.
uint64_t unix_ms(std::chrono::system_clock::time_point when);
uint64_t unix_ms_now();

}  // namespace palix::text
