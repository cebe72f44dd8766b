#pragma once
// Text helpers shared by every part of both programs.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace palix::text {

/// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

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
