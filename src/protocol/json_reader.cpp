/*
 * Reads JSON in two ways that answer the same typed calls: JsonReader walks the text itself, one
 * token at a time, while ValueReader serves begin_compound, end_array, read_string, read_unsigned,
 * read_bool, take_null, read_enum and read_identifier from a JsonValue that is already built.
 * JsonReader keeps its place in `index_`. Before each array or object, enter takes one level from
 * `remaining_depth_`. When `colon_pending_` is set, the colon after a key is checked only once
 * that key's value is peeked. Strings without escapes are taken straight from the text; strings
 * with escapes are decoded into a buffer sized once from where their closing quote lies. Error
 * messages use fixed wording, and the text reader adds a byte position that error_text turns into
 * a line and column.
 */
#include "protocol/json_reader.h"

#include <fmt/format.h>
#include <locale.h>

#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "protocol/string_scan.h"

namespace palix::protocol {

namespace {

// Builds an error with no byte position (kUnplaced); error_text then reports it at the end of the
// text.
std::unexpected<JsonError> unplaced(std::string message) {
  return std::unexpected(JsonError{std::move(message), JsonError::kUnplaced});
}

// Only these four bytes count as whitespace; any other byte, form feed included, stops peek_ws and
// is taken as the start of a token.
bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Gives -1 for any byte that is not a hex digit; parse_escape turns that into "invalid escape".
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A floating-point value as the messages show it: the shortest digits that
// read back to the same value, never in exponent form, with ".0" added when
// there is no fraction ("floating point `1000.0`").
std::string float_text(double d) {
  // NaN and the infinities are named apart because their to_chars text has no 'e' to split at
  // below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same value,
  // e.g. 1000.0 becomes "1e+03" and 0.015 becomes "1.5e-02".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // For "1.5e-02" the digits are "15" and the exponent is -2; the sign was already moved to `out`.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... represent d0.d1d2... x 10^exponent
  int point = exponent + 1;  // digits before the decimal point
  // Below 1: with digits "15" and exponent -2, point is -1, so one zero follows "0." and the text
  // is "0.015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "1.25e+01" has point 2 and becomes "12.5".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Both describe() and invalid_type_here use this, so both readers word string values the same way:
// "string " followed by text::debug_quote's form.
std::string describe_string(std::string_view s) { return "string " + text::debug_quote(s); }

// One C locale is made on first use and kept, so strtod_l reads '.' as the decimal point whatever
// locale the process has set.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

JsonError missing_field_error(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
JsonError duplicate_field_error(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }
// `expected` is a phrase such as element_count_text gives, e.g. "invalid length 3, expected 2
// elements in sequence".
JsonError invalid_length_error(size_t count, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", count, expected)};
}

// The wording depends on the count of names. Zero, one and two names each get their own phrase,
// and three or more get "one of" with a comma list. For example, "x" against {"rewrite", "append"}
// gives "unknown variant `x`, expected `rewrite` or `append`".
JsonError unknown_variant_error(std::string_view given, const std::string_view* names, size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "there are no variants";
  } else if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", given, expected)};
}

// The plural depends on `fields`: length_text("a struct", 1) gives "a struct with 1 element", and
// 2 gives "a struct with 2 elements".
std::string length_text(std::string_view type_text, size_t fields) {
  return fmt::format("{} with {} element{}", type_text, fields, fields == 1 ? "" : "s");
}

// Singular only for exactly one; zero is plural too ("0 elements in sequence").
std::string element_count_text(size_t count) {
  return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

std::string error_text(std::string_view text, const JsonError& error) {
  size_t pos = error.position == JsonError::kUnplaced ? text.size() : std::min(error.position, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", error.message, line, pos - line_start);
}

// ---------------------------------------------------------------------------
// JsonValue

const JsonValue* JsonValue::find(std::string_view key) const {
  // Linear search over the members in their text order; with duplicate keys the first one wins,
  // and a non-object gives nullptr.
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Describes a value in the words used by invalid-type and invalid-value messages, e.g. "integer
// `5`", "floating point `1000.0`", "sequence" or "map".
std::string JsonValue::describe() const {
  switch (kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", as_unsigned());
    case Kind::signed_integer:
      return fmt::format("integer `{}`", as_signed());
    case Kind::floating:
      return fmt::format("floating point `{}`", float_text(as_double()));
    case Kind::string:
      return describe_string(as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only when kind() returns a value outside the cases listed above.
  return "value";
}

// ---------------------------------------------------------------------------
// JsonReader: tokens

int JsonReader::peek_ws() {
  // Advances index_ over whitespace so the peeked byte sits at index_. The byte is returned as
  // 0..255, or -1 at the end of the text, so EOF can never be mistaken for a byte.
  while (index_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (!is_ws(c)) return c;
    ++index_;
  }
  return -1;
}

JsonResult<int> JsonReader::peek_value() {
  // The flag is cleared before the colon is checked, so a failed check is not retried on the next
  // peek.
  if (colon_pending_) {
    colon_pending_ = false;
    if (auto r = parse_colon(); !r) return std::unexpected(std::move(r.error()));
  }
  return peek_ws();
}

JsonResult<void> JsonReader::enter() {
  // The budget is decremented before each array or object. When it reaches zero it is restored at
  // once and the read fails, so a refused level costs nothing.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(error_peek("recursion limit exceeded"));
  }
  return {};
}

// Checks the rest of a literal after its first letter was eaten, e.g. "ull" after 'n'. index_
// moves past the mismatching byte before the error is made.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    char c = text_[index_++];
    if (c != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

JsonResult<void> JsonReader::parse_colon() {
  // Whitespace may sit between a key and its colon; EOF and any other byte get different messages.
  int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(error_peek("EOF while parsing an object"));
  return std::unexpected(error_peek("expected `:`"));
}

// Returns the next key, or a view with null data when '}' closes the object. An empty key "" still
// has non-null data, so callers test data() against nullptr, not emptiness. `first` stays true
// until the first key, so a comma before it is refused: "{,"a":1}" fails with "key must be a
// string", and "{"a":1,}" fails with "trailing comma".
JsonResult<std::string_view> JsonReader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return std::string_view();
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (first) {
      first = false;
    } else {
      return std::unexpected(error_peek("expected `,` or `}`"));
    }
  } else {
    return std::unexpected(error_peek("EOF while parsing an object"));
  }
  if (c == '"') {
    eat();
    return parse_string_view();
  }
  if (c == '}') return std::unexpected(error_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
  return std::unexpected(error_peek("key must be a string"));
}

// Returns false at ']' and true when an element follows; the element itself is read by the caller.
// "[1,]" fails with "trailing comma" and "[1 2]" fails with "expected `,` or `]`".
JsonResult<bool> JsonReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (first) {
      first = false;
    } else {
      return std::unexpected(error_peek("expected `,` or `]`"));
    }
  } else {
    return std::unexpected(error_peek("EOF while parsing a list"));
  }
  if (c == ']') return std::unexpected(error_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
  return true;
}

// ---------------------------------------------------------------------------
// JsonReader: strings

namespace {

using string_scan::ends_plain_run;
using string_scan::kDecodeRoom;
using string_scan::kShortEscapes;

/// How far the end of a string with escapes is looked for before it counts as long.
constexpr size_t kExactScan = 64 * 1024;

/// Writes `c` as UTF-8 at `d`; returns the number of bytes (at most 4).
size_t write_utf8(char* d, uint32_t c) {
  // The byte count is chosen by range: one below 0x80, two below 0x800, three below 0x10000,
  // otherwise four. For example, U+00E9 becomes C3 A9.
  if (c < 0x80) {
    d[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    d[0] = static_cast<char>(0xC0 | (c >> 6));
    d[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (c >> 12));
    d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  // Reached only for code points from 0x10000 up, which parse_escape builds from a surrogate pair,
  // so at most 0x10FFFF.
  d[0] = static_cast<char>(0xF0 | (c >> 18));
  d[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

// Decodes the escape whose reverse solidus is at `backslash` to `d` (at most
// 4 bytes) and moves past it; returns the number of bytes written.
JsonResult<size_t> JsonReader::parse_escape(size_t backslash, char* d) {
  auto p = reinterpret_cast<const unsigned char*>(text_.data());
  size_t n = text_.size();
  // index_ is set from the given position, so decode_string (which tracks its own `i`) and
  // skip_string can both call this; index_ is left after the escape.
  index_ = backslash + 1;
  if (index_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
  unsigned char e = p[index_++];
  if (e != 'u') {
    // kShortEscapes gives the decoded byte for each escape letter, and zero for any letter that is
    // not one.
    const unsigned char decoded = kShortEscapes[e];
    if (!decoded) return std::unexpected(error_here("invalid escape"));
    *d = static_cast<char>(decoded);
    return 1;
  }
  // Exactly four hex digits are read. On a bad digit, index_ still moves past all four before the
  // error is made.
  auto hex4 = [&]() -> JsonResult<uint32_t> {
    if (index_ + 4 > n) {
      index_ = n;
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(p[index_ + static_cast<size_t>(k)]);
      if (h < 0) {
        index_ += 4;
        return std::unexpected(error_here("invalid escape"));
      }
      v = v * 16 + static_cast<uint32_t>(h);
    }
    index_ += 4;
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  uint32_t cp = *first;
  // A low surrogate (DC00 to DFFF) cannot start a pair and is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (index_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
    if (p[index_] != '\\') {
      ++index_;
      return std::unexpected(error_here("unexpected end of hex escape"));
    }
    ++index_;
    if (index_ >= n) return std::unexpected(error_here("EOF while parsing a string"));
    if (p[index_] != 'u') {
      ++index_;
      return std::unexpected(error_here("unexpected end of hex escape"));
    }
    ++index_;
    auto second = hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    // Combines the pair: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  return write_utf8(d, cp);
}

// Returns the end of the run of bytes that may be copied unchanged. The scan stops at a byte below
// 0x80 that plain_ascii_end rejects, at a multi-byte sequence that sequence_length rejects (length
// 0), or at the end of the text. A valid multi-byte sequence is skipped whole and the scan goes
// on.
size_t JsonReader::plain_end(size_t i) const {
  auto p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  for (;;) {
    i = string_scan::plain_ascii_end(p, i, n, check_utf8_);
    if (i >= n || p[i] < 0x80) return i;
    size_t bad;
    const size_t len = text::sequence_length(p + i, n - i, bad);
    if (!len) return i;
    i += len;
  }
}

// The error of the byte at `i`, which ends a plain run and is neither a
// quote nor a reverse solidus: the end of the text, an invalid UTF-8
// sequence or a control character.
JsonError JsonReader::string_error_at(size_t i) {
  auto p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  // The string never closed.
  if (i >= n) {
    index_ = n;
    return error_here("EOF while parsing a string");
  }
  // index_ is moved past the bytes that sequence_length reports as bad, so the error points just
  // after the invalid sequence.
  if (p[i] >= 0x80) {
    size_t bad = 0;
    (void)text::sequence_length(p + i, n - i, bad);
    index_ = i + bad;
    return error_here("invalid unicode code point");
  }
  index_ = i + 1;
  return error_here("control character (\\u0000-\\u001F) found while parsing a string");
}

// Decodes from `i` on into `d` while kDecodeRoom bytes of room are left
// before `limit`. True when the string is done: its closing quote passed
// (`index_` after it), or failed (`result`); false when the room ran out.
bool JsonReader::decode_string(size_t& i, char*& d, const char* limit, JsonResult<void>& result) {
  auto p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  // Decodes only while kDecodeRoom bytes of room remain. When less is left, false hands control
  // back to parse_string_into to grow the buffer. `i` and `d` are already advanced, so decoding
  // resumes exactly where it stopped.
  while (static_cast<size_t>(limit - d) >= kDecodeRoom) {
    string_scan::decode_plain(p, i, n, d, limit, check_utf8_);
    if (static_cast<size_t>(limit - d) < kDecodeRoom) return false;
    if (i >= n) {
      result = std::unexpected(string_error_at(i));
      return true;
    }
    const unsigned char c = p[i];
    if (c == '"') {
      index_ = i + 1;
      return true;
    }
    if (c == '\\') {
      auto written = parse_escape(i, d);
      if (!written) {
        result = std::unexpected(std::move(written.error()));
        return true;
      }
      d += *written;
      // parse_escape leaves index_ after the escape; `i` follows it.
      i = index_;
      continue;
    }
    if (!ends_plain_run(c, check_utf8_)) {
      // A plain byte among the last of the text.
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    // A byte from 0x80 up that starts a valid UTF-8 sequence is copied whole; an invalid one falls
    // through to the error below.
    if (c >= 0x80) {
      size_t bad;
      const size_t len = text::sequence_length(p + i, n - i, bad);
      if (len) {
        std::memcpy(d, p + i, len);
        d += len;
        i += len;
        continue;
      }
    }
    result = std::unexpected(string_error_at(i));
    return true;
  }
  return false;
}

// Decodes the string body at `index_` (after the opening quote) into `out`,
// appending; leaves `index_` after the closing quote.
JsonResult<void> JsonReader::parse_string_into(std::string& out) {
  const size_t n = text_.size();
  const size_t start = index_;
  size_t i = plain_end(start);
  // No escapes: the whole slice is appended in one go.
  if (i < n && text_[i] == '"') {
    out.append(text_.data() + start, i - start);
    index_ = i + 1;
    return {};
  }
  // The run ended on something other than a quote or a reverse solidus: EOF, bad UTF-8 or a
  // control byte.
  if (i >= n || text_[i] != '\\') return std::unexpected(string_error_at(i));
  // Escapes: the output is written straight into the string's room, made
  // once: the closing quote bounds the decoded length (the decoding stops
  // there or fails before it). A string that has not ended kExactScan bytes
  // on is long: the last quote of the text bounds it instead, found from the
  // end without a pass over the string (for the content of a write, a few
  // bytes past its own end). Should the room run out all the same, it grows
  // and the decoding goes on.
  auto p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t scanned = std::min(n, i + kExactScan);
  // A result at or past `scanned` means no closing quote was found within the first kExactScan
  // bytes.
  size_t end = string_scan::string_end(p, i, scanned);
  if (end >= scanned && scanned < n) {
    // memrchr finds the last quote of the whole text; when there is none, the end of the text is
    // used as the bound.
    auto last = static_cast<const unsigned char*>(memrchr(p + scanned, '"', n - scanned));
    end = last ? static_cast<size_t>(last - p) : n;
  }
  size_t written = out.size();
  size_t want = written + (end - start) + kDecodeRoom;
  bool first = true;
  bool done = false;
  JsonResult<void> result;
  while (!done) {
    // resize_and_overwrite hands over `want` bytes, and the lambda returns how many were really
    // written, so the string is cut to that length. The first pass also copies the plain prefix
    // from `start` to `i` that plain_end already checked.
    out.resize_and_overwrite(want, [&](char* buf, size_t size) {
      char* d = buf + written;
      if (first) {
        std::memcpy(d, p + start, i - start);
        d += i - start;
        first = false;
      }
      done = decode_string(i, d, buf + size, result);
      written = static_cast<size_t>(d - buf);
      return written;
    });
    // Each pass that runs out of room doubles the next size. `written` carries over, so later
    // passes keep what earlier ones wrote.
    want = 2 * want;
  }
  return result;
}

// The result points into text_ when there are no escapes, and into scratch_ otherwise. So it stays
// valid only until the next string read that reuses scratch_.
JsonResult<std::string_view> JsonReader::parse_string_view() {
  const size_t start = index_;
  // Fast path: no escapes, so the text itself is the value.
  const size_t i = plain_end(start);
  if (i < text_.size() && text_[i] == '"') {
    index_ = i + 1;
    return text_.substr(start, i - start);
  }
  // Escaped strings are decoded into the reader's reusable scratch_ buffer.
  scratch_.clear();
  auto r = parse_string_into(scratch_);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::string_view(scratch_);
}

JsonResult<void> JsonReader::skip_string() {
  for (;;) {
    // Moves from plain run to plain run. parse_escape leaves index_ after each escape, so the next
    // plain_end starts there.
    const size_t i = plain_end(index_);
    if (i < text_.size() && text_[i] == '"') {
      index_ = i + 1;
      return {};
    }
    if (i >= text_.size() || text_[i] != '\\') return std::unexpected(string_error_at(i));
    // Each escape is decoded on its own to check it; the skipped text is
    // never built.
    char decoded[4];
    if (auto r = parse_escape(i, decoded); !r) return std::unexpected(std::move(r.error()));
  }
}

// ---------------------------------------------------------------------------
// JsonReader: numbers

JsonResult<JsonValue> JsonReader::parse_number() {
  auto p = reinterpret_cast<const unsigned char*>(text_.data());
  size_t n = text_.size();
  size_t start = index_;
  bool negative = false;
  // Every caller has peeked a '-' or a digit at index_, so this read is in range.
  if (p[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= n) return std::unexpected(error_here("EOF while parsing a value"));
  unsigned char c = p[index_++];
  uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by another digit: "01" is an invalid number, while "0.5"
  // and "0e1" go on below.
  if (c == '0') {
    if (index_ < n && p[index_] >= '0' && p[index_] <= '9') return std::unexpected(error_peek("invalid number"));
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    while (index_ < n && p[index_] >= '0' && p[index_] <= '9') {
      unsigned digit = p[index_] - '0';
      // Once the next digit would take the significand past UINT64_MAX, accumulation stops, and
      // the number is later read as a double from its text. For example, 18446744073709551616 has
      // one digit too many to fit.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    // Anything else after an optional '-', e.g. "-a" or a lone "-x", is not a number.
    return std::unexpected(error_here("invalid number"));
  }
  bool is_float = overflow;
  if (index_ < n && p[index_] == '.') {
    ++index_;
    bool digit = false;
    while (index_ < n && p[index_] >= '0' && p[index_] <= '9') {
      ++index_;
      digit = true;
    }
    // A '.' needs at least one digit after it: "1." fails, and so does "1.e5".
    if (!digit) {
      if (index_ >= n) return std::unexpected(error_peek("EOF while parsing a value"));
      return std::unexpected(error_peek("invalid number"));
    }
    is_float = true;
  }
  if (index_ < n && (p[index_] == 'e' || p[index_] == 'E')) {
    ++index_;
    if (index_ < n && (p[index_] == '+' || p[index_] == '-')) ++index_;
    bool digit = false;
    while (index_ < n && p[index_] >= '0' && p[index_] <= '9') {
      ++index_;
      digit = true;
    }
    // The exponent needs a digit after its optional sign: "1e" and "1e+" fail.
    if (!digit) {
      if (index_ >= n) return std::unexpected(error_peek("EOF while parsing a value"));
      return std::unexpected(error_peek("invalid number"));
    }
    is_float = true;
  }
  // Non-negative integers stay unsigned. "-0" becomes the double -0.0 so its sign is kept.
  // Negatives down to -9223372036854775808 (magnitude INT64_MAX + 1) become signed, computed as 0
  // - significand in unsigned arithmetic. Anything more negative falls through to strtod.
  if (!is_float) {
    if (!negative) return JsonValue::make_unsigned(significand);
    if (significand == 0) return JsonValue::make_double(-0.0);
    if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return JsonValue::make_signed(static_cast<int64_t>(0 - significand));
    }
  }
  std::string number(text_.substr(start, index_ - start));
  // The slice holds only the characters checked above, so strtod_l in the C locale reads exactly
  // this number.
  double d = strtod_l(number.c_str(), nullptr, c_locale());
  // Only results too large to represent are refused, e.g. 1e400. A tiny value like 1e-400 is not
  // refused here.
  if (std::isinf(d)) return std::unexpected(error_here("number out of range"));
  return JsonValue::make_double(d);
}

JsonResult<void> JsonReader::skip_number() {
  // The number is parsed in full, so skipping refuses exactly what reading would, such as "01" or
  // 1e400.
  auto v = parse_number();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

// ---------------------------------------------------------------------------
// JsonReader: values

JsonError JsonReader::invalid_type_here(std::string_view expected) {
  // Builds the invalid-type message by reading the offending value to describe it, so index_ moves
  // past a scalar. For '[' or '{' only the bracket kind is named and nothing is consumed. An error
  // met while reading that value is returned instead of the type message. For example, expecting
  // "a string" at 42 gives "invalid type: integer `42`, expected a string".
  auto peeked = peek_value();
  if (!peeked) return std::move(peeked.error());
  int c = *peeked;
  std::string found;
  switch (c) {
    case -1:
      return error_peek("EOF while parsing a value");
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_string_into(s); !r) return r.error();
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto v = parse_number();
        if (!v) return v.error();
        found = v->describe();
        break;
      }
      return error_peek("expected value");
    }
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonResult<Form> JsonReader::begin_compound(std::string_view expected, bool allow_object) {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  // enter runs before the bracket is eaten, so a depth error still points at the bracket.
  if (c == '[' || (c == '{' && allow_object)) {
    if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
    eat();
    return c == '[' ? Form::array : Form::object;
  }
  return std::unexpected(invalid_type_here(expected));
}

JsonResult<void> JsonReader::end_object(JsonResult<void> contents) {
  leave();
  // A colon still pending from the last key is dropped rather than checked here.
  colon_pending_ = false;
  int c = peek_ws();
  if (!contents) {
    // As the reader does after a failed record: take the closing brace when it is next.
    if (c == '}') eat();
    return std::unexpected(place(std::move(contents.error())));
  }
  if (c == '}') {
    eat();
    return {};
  }
  // A comma before the close is a trailing comma; any other byte is trailing characters.
  if (c == ',') return std::unexpected(error_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_peek("EOF while parsing an object"));
  return std::unexpected(error_peek("trailing characters"));
}

// The consumed count is unused here, as the text reader checks the closing bracket instead;
// ValueReader's version uses it.
JsonResult<void> JsonReader::end_array(JsonResult<void> contents, size_t) {
  leave();
  colon_pending_ = false;
  int c = peek_ws();
  if (!contents) {
    if (c == ']') eat();
    return std::unexpected(place(std::move(contents.error())));
  }
  if (c == ']') {
    eat();
    return {};
  }
  // The comma is eaten to tell "[1,]" (trailing comma) apart from "[1,2]" where fewer elements
  // were expected (trailing characters).
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(error_peek("trailing comma"));
    return std::unexpected(error_peek("trailing characters"));
  }
  if (c < 0) return std::unexpected(error_peek("EOF while parsing a list"));
  return std::unexpected(error_peek("trailing characters"));
}

JsonResult<std::string> JsonReader::read_string() {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  if (c != '"') return std::unexpected(invalid_type_here("a string"));
  eat();
  // Returns an owned string, so unlike parse_string_view nothing points into text_ or scratch_.
  std::string out;
  auto r = parse_string_into(out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The number is parsed in full before its kind is checked. An unsigned value above `max`, or any
// negative integer, gives "invalid value". A float such as 1.5 gives "invalid type". With max 255
// and input 300 the message is "invalid value: integer `300`, expected " followed by `name`.
JsonResult<uint64_t> JsonReader::read_unsigned(std::string_view name, uint64_t max) {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(invalid_type_here(name));
  auto v = parse_number();
  if (!v) return std::unexpected(std::move(v.error()));
  switch (v->kind()) {
    case JsonValue::Kind::unsigned_integer:
      if (v->as_unsigned() <= max) return v->as_unsigned();
      [[fallthrough]];
    case JsonValue::Kind::signed_integer:
      return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", v->describe(), name)));
    default:
      return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", v->describe(), name)));
  }
}

JsonResult<bool> JsonReader::read_bool() {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  if (c == 't') {
    eat();
    if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (c == 'f') {
    eat();
    if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
    return false;
  }
  return std::unexpected(invalid_type_here("a boolean"));
}

// Consumes only a null. Any other value is left unread and false is returned, so the caller can
// read it next.
JsonResult<bool> JsonReader::take_null() {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  if (*peeked != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// Exact, case-sensitive comparison. The error is placed at index_, which is just after the name's
// closing quote.
JsonResult<size_t> JsonReader::match_name(std::string_view name, const std::string_view* names, size_t count) const {
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  JsonError e = unknown_variant_error(name, names, count);
  e.position = index_;
  return std::unexpected(std::move(e));
}

// Accepts a variant as a bare string such as "rewrite", or as a one-key map whose value is null,
// such as {"rewrite":null}. Any other value in that map gives an invalid-type error expecting
// "unit".
JsonResult<size_t> JsonReader::read_enum(const std::string_view* names, size_t count) {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  if (c == '"') {
    eat();
    auto name = parse_string_view();
    if (!name) return std::unexpected(std::move(name.error()));
    return match_name(*name, names, count);
  }
  if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
  if (c != '{') return std::unexpected(error_peek("expected value"));
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  eat();
  c = peek_ws();
  if (c < 0) return std::unexpected(error_peek("EOF while parsing a value"));
  if (c == '}') return std::unexpected(error_peek("expected value"));
  if (c != '"') return std::unexpected(error_peek("key must be a string"));
  eat();
  auto name = parse_string_view();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = match_name(*name, names, count);
  // An unknown name is reported before the colon is checked.
  if (!index) return index;
  if (auto r = parse_colon(); !r) return std::unexpected(std::move(r.error()));
  if (peek_ws() == 'n') {
    eat();
    if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
  } else {
    return std::unexpected(invalid_type_here("unit"));
  }
  // Pairs with the enter above, before the closing brace is checked.
  leave();
  c = peek_ws();
  if (c == '}') {
    eat();
    return index;
  }
  if (c < 0) return std::unexpected(error_here("EOF while parsing an object"));
  return std::unexpected(error_here("expected value"));
}

// Only strings are accepted here; ValueReader's version also takes an index number.
JsonResult<size_t> JsonReader::read_identifier(const std::string_view* names, size_t count) {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  if (c != '"') return std::unexpected(invalid_type_here("variant identifier"));
  eat();
  auto name = parse_string_view();
  if (!name) return std::unexpected(std::move(name.error()));
  return match_name(*name, names, count);
}

JsonResult<void> JsonReader::skip() {
  // Iterative: the open brackets live in a byte stack, so any depth is fine.
  std::string stack;
  for (;;) {
    // One value.
    auto peeked = peek_value();
    if (!peeked) return std::unexpected(std::move(peeked.error()));
    int c = *peeked;
    // Set when a bracket was just opened, so the next token may not be a comma: "[,1]" falls
    // through and fails with "expected value".
    bool opened = false;
    switch (c) {
      case -1:
        return std::unexpected(error_peek("EOF while parsing a value"));
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = skip_string(); !r) return r;
        break;
      case '[':
      case '{':
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto r = skip_number(); !r) return r;
          break;
        }
        return std::unexpected(error_peek("expected value"));
    }
    // What follows: close finished containers, find the next value.
    bool accept_comma = !opened;
    // Closes as many containers as end here; after the 1 in "[[1]]" both brackets are popped. An
    // empty stack means the outermost value is done.
    for (;;) {
      if (stack.empty()) return {};
      char frame = stack.back();
      c = peek_ws();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return std::unexpected(error_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return std::unexpected(error_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // Just after an opening bracket that is not closed: fall out to read the first element or
      // key.
      break;
    }
    // Inside an object, every value is preceded by a key and a colon, checked here before the next
    // pass reads the value.
    if (stack.back() == '{') {
      c = peek_ws();
      if (c == '"') {
        eat();
        if (auto r = skip_string(); !r) return r;
      } else if (c < 0) {
        return std::unexpected(error_peek("EOF while parsing an object"));
      } else {
        return std::unexpected(error_peek("key must be a string"));
      }
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

JsonResult<JsonValue> JsonReader::parse_value() {
  auto peeked = peek_value();
  if (!peeked) return std::unexpected(std::move(peeked.error()));
  int c = *peeked;
  switch (c) {
    case -1:
      return std::unexpected(error_peek("EOF while parsing a value"));
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      return JsonValue();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      return JsonValue::make_bool(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      return JsonValue::make_bool(false);
    case '"': {
      eat();
      std::string s;
      if (auto r = parse_string_into(s); !r) return std::unexpected(std::move(r.error()));
      return JsonValue::make_string(std::move(s));
    }
    case '[': {
      // Depth is bounded by enter for each array and object, because this method recurses once per
      // nesting level.
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      eat();
      JsonValue::Array items;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = parse_value();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      // next_element already stopped at ']', so this only checks and eats it and gives the depth
      // level back through leave.
      if (auto r = end_array({}, 0); !r) return std::unexpected(std::move(r.error()));
      return JsonValue::make_array(std::move(items));
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      eat();
      JsonValue::Object members;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->data() == nullptr) break;
        // The key is copied before the value is read. The view may point into scratch_, which an
        // escaped string value would overwrite.
        std::string name(*key);
        if (auto r = parse_colon(); !r) return std::unexpected(std::move(r.error()));
        auto value = parse_value();
        if (!value) return value;
        // Members keep their text order and duplicates are all kept, so JsonValue::find returns
        // the first.
        members.emplace_back(std::move(name), std::move(*value));
      }
      if (auto r = end_object({}); !r) return std::unexpected(std::move(r.error()));
      return JsonValue::make_object(std::move(members));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      return std::unexpected(error_peek("expected value"));
  }
}

JsonResult<JsonValue> JsonReader::read_buffered() { return parse_value(); }

JsonResult<void> JsonReader::end() {
  // After the top value only whitespace may follow; "1 2" fails with "trailing characters".
  if (peek_ws() >= 0) return std::unexpected(error_peek("trailing characters"));
  return {};
}

Result<JsonValue> parse_json(std::string_view text) { return decode_json<Buffered>(text); }

// ---------------------------------------------------------------------------
// ValueReader

JsonError ValueReader::invalid_type(std::string_view expected) const {
  // Same wording as JsonReader::invalid_type_here, e.g. "invalid type: map, expected a string".
  return {fmt::format("invalid type: {}, expected {}", value_->describe(), expected)};
}

JsonResult<Form> ValueReader::begin_compound(std::string_view expected, bool allow_object) {
  // Nothing is entered or consumed: the value is already built, so there is no depth check.
  if (value_->is_array()) return Form::array;
  if (allow_object && value_->is_object()) return Form::object;
  return std::unexpected(invalid_type(expected));
}

JsonResult<void> ValueReader::end_array(JsonResult<void> contents, size_t consumed) {
  if (!contents) return contents;
  size_t total = value_->as_array().size();
  // Extra elements are an error here: 3 elements with 2 consumed gives "invalid length 3, expected
  // 2 elements in sequence".
  if (total > consumed) return std::unexpected(invalid_length_error(total, element_count_text(consumed)));
  return {};
}

JsonResult<std::string> ValueReader::read_string() {
  if (!value_->is_string()) return std::unexpected(invalid_type("a string"));
  // The string is moved out of the tree, leaving the tree's string in a moved-from state.
  return std::move(value_->as_string());
}

JsonResult<uint64_t> ValueReader::read_unsigned(std::string_view name, uint64_t max) {
  switch (value_->kind()) {
    case JsonValue::Kind::unsigned_integer:
      if (value_->as_unsigned() <= max) return value_->as_unsigned();
      [[fallthrough]];
    case JsonValue::Kind::signed_integer:
      // Same outcomes as the text reader: above `max`, or negative, is an invalid value; any
      // non-integer is an invalid type.
      return unplaced(fmt::format("invalid value: {}, expected {}", value_->describe(), name));
    default:
      return std::unexpected(invalid_type(name));
  }
}

JsonResult<bool> ValueReader::read_bool() {
  if (value_->kind() != JsonValue::Kind::boolean) return std::unexpected(invalid_type("a boolean"));
  return value_->as_bool();
}

// Reports without consuming, as a ValueReader has nothing to move past.
JsonResult<bool> ValueReader::take_null() { return value_->is_null(); }

// More lenient than the text reader: the single key's value may be null or an empty map {}. A map
// with zero or several keys gives "expected map with a single key".
JsonResult<size_t> ValueReader::read_enum(const std::string_view* names, size_t count) {
  auto match = [&](std::string_view name) -> JsonResult<size_t> {
    for (size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant_error(name, names, count));
  };
  if (value_->is_string()) return match(value_->as_string());
  if (!value_->is_object()) return std::unexpected(invalid_type("string or map"));
  auto& members = value_->as_object();
  if (members.size() != 1) return unplaced("invalid value: map, expected map with a single key");
  auto index = match(members[0].first);
  if (!index) return index;
  const JsonValue& unit = members[0].second;
  if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return index;
  return unplaced(fmt::format("invalid type: {}, expected unit", unit.describe()));
}

JsonResult<size_t> ValueReader::read_identifier(const std::string_view* names, size_t count) {
  if (value_->is_string()) {
    const std::string& name = value_->as_string();
    for (size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant_error(name, names, count));
  }
  // An unsigned integer below `count` picks a name by index, so 1 gives names[1]. 5 with count 2
  // gives "expected variant index 0 <= i < 2".
  if (value_->kind() == JsonValue::Kind::unsigned_integer) {
    uint64_t i = value_->as_unsigned();
    if (i < count) return static_cast<size_t>(i);
    return unplaced(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, count));
  }
  return std::unexpected(invalid_type("variant identifier"));
}

}  // namespace palix::protocol
