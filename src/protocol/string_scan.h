#pragma once
// The scans of JSON string bodies behind the reader, a block of bytes at a
// time (16 with SSE2, else 8 in a general-purpose register): where a plain
// run ends, where a string ends, and the copying of plain runs with their
// one-character escapes decoded on the way. Internal to src/protocol.
//
//   size_t end = string_scan::plain_ascii_end(p, i, n, true);   // at '"', '\\', a control or non-ASCII byte
//   string_scan::decode_plain(p, i, n, d, limit, true);        // copies and decodes up to the next such byte

#include <array>
#include <cstddef>

namespace palix::protocol::string_scan {

/// Room a decoding step may write past the output it keeps: a block's store,
/// or an escape or a UTF-8 sequence of up to four bytes.
inline constexpr size_t kDecodeRoom = 2 * 16 + 4;

/// What each of the eight one-character escapes stands for, by the character
/// after the reverse solidus; 0 for every other character.
inline constexpr std::array<unsigned char, 256> kShortEscapes = [] {
  std::array<unsigned char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

/// Whether a byte ends a plain run: '"', '\\', a control character and, when
/// UTF-8 is checked, a byte >= 0x80.
constexpr bool ends_plain_run(unsigned char c, bool check_utf8) {
  return c == '"' || c == '\\' || c < 0x20 || (check_utf8 && c >= 0x80);
}

/// Index of the first byte of p[i..n) that ends a plain run, or `n`.
size_t plain_ascii_end(const unsigned char* p, size_t i, size_t n, bool check_utf8);

/// Index of the closing quote of the string whose body goes on at `i` (not
/// inside an escape), or `n`: a reverse solidus takes the byte after it along.
/// Every string the reader accepts ends there, and decodes to no more bytes
/// than it spans.
size_t string_end(const unsigned char* p, size_t i, size_t n);

/// Copies the body of a string from p[i] on to `d` (blocks are stored whole,
/// up to kDecodeRoom bytes past what is kept), decoding one-character
/// escapes on the way, until the first byte it leaves to its caller: one that
/// ends a plain run other than such an escape, or one of the last 16 bytes of
/// the text at most; or until less than kDecodeRoom bytes of room are left
/// before `limit`. Advances `i` and `d`; never writes more bytes than it
/// reads.
void decode_plain(const unsigned char* p, size_t& i, size_t n, char*& d, const char* limit, bool check_utf8);

}  // namespace palix::protocol::string_scan
