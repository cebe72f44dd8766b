#include "protocol/json_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/common_types.h"

namespace palix::protocol {
namespace {

struct Inner {
  std::string name;
  std::optional<uint64_t> size;
};
void write_json(JsonWriter& w, const Inner& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("size", v.size);
  w.end_object();
}

struct Outer {
  std::vector<Inner> items;
  FileKind kind = FileKind::file;
  std::optional<std::string> omitted;
  std::optional<std::string> present;
  int32_t code = 0;
  bool flag = false;
};
void write_json(JsonWriter& w, const Outer& v) {
  w.begin_object();
  w.field("items", v.items);
  w.field("kind", v.kind);
  w.field_or_omit("omitted", v.omitted);
  w.field_or_omit("present", v.present);
  w.field("code", v.code);
  w.field("flag", v.flag);
  w.end_object();
}

TEST(JsonWriter, RecordsAreCompactWithMembersInOrder) {
  Outer v{.items = {{"a", 1}, {"b", std::nullopt}},
          .kind = FileKind::symlink,
          .omitted = std::nullopt,
          .present = "p",
          .code = -7,
          .flag = true};
  EXPECT_EQ(to_json(v), R"({"items":[{"name":"a","size":1},{"name":"b","size":null}],"kind":"symlink","present":"p",)"
                        R"("code":-7,"flag":true})");
  EXPECT_EQ(to_json(Outer{}), R"({"items":[],"kind":"file","code":0,"flag":false})");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  EXPECT_EQ(to_json(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(to_json(std::vector<uint32_t>{0, 4294967295u}), "[0,4294967295]");
}

// Digits are counted from the bit width and written two and eight at a time:
// every power of ten and its neighbours, both signs, after a comma too.
TEST(JsonWriter, IntegersAroundEveryPowerOfTen) {
  std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
  for (uint64_t p = 1;; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > std::numeric_limits<uint64_t>::max() / 10) break;
  }
  for (uint64_t v : values) {
    const std::string digits = std::to_string(v);
    EXPECT_EQ(decimal_digits(v), digits.size()) << digits;
    EXPECT_EQ(to_json(std::vector<uint64_t>{v, v}), "[" + digits + "," + digits + "]");
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      const std::string negative = "-" + digits;
      const auto n = -static_cast<int64_t>(v);
      EXPECT_EQ(to_json(std::vector<int64_t>{n, n}),
                "[" + (v ? negative : digits) + "," + (v ? negative : digits) + "]");
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"line\nquote\"é", "\"line\\nquote\\\"\xC3\xA9\""},
      {"back\\slash/and/slash", R"("back\\slash/and/slash")"},
      {std::string("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 never reaches the wire: each maximal bad subpart becomes U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.in), c.out) << c.in;
}

// The bulk scanner handles 8 and 16 bytes at a time: every special byte must be
// found at every offset within a block.
TEST(JsonWriter, SpecialBytesAtEveryOffset) {
  for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string in(40, 'x');
      in[at] = special;
      std::string expected = "\"" + in.substr(0, at);
      switch (special) {
        case '"':
          expected += "\\\"";
          break;
        case '\\':
          expected += "\\\\";
          break;
        case '\n':
          expected += "\\n";
          break;
        case '\x01':
          expected += "\\u0001";
          break;
        default:
          expected += "\\u001f";
          break;
      }
      expected += in.substr(at + 1) + "\"";
      EXPECT_EQ(to_json(in), expected) << "offset " << at;
    }
  }
}

// The string writer works a block at a time and vouches for whole blocks of
// multi-byte characters at once; it must give the same bytes as the plain
// byte-at-a-time rule, invalid input included.
std::string reference_json_string(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      out += '\\';
      out += "btnfr"[std::string_view("\b\t\n\f\r").find(static_cast<char>(c))];
    } else if (c < 0x20) {
      out += "\\u00";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      size_t bad = 0;
      const size_t len = text::sequence_length(p + i, text.size() - i, bad);
      if (len) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += "\xEF\xBF\xBD";
        i += bad;
      }
      continue;
    }
    ++i;
  }
  return out + "\"";
}

// Text made of pieces that stress the block scanner: plain runs, escapes,
// characters of every length and their edge ranges, and invalid bytes,
// truncated and surrogate sequences.
std::string random_text(std::mt19937& rng, size_t length) {
  static const std::string_view pieces[] = {
      "a", "plain text run ", "0123456789abcdef", "\"", "\\", "\n", "\t", std::string_view("\0", 1), "\x01", "\x1f",
      "\x7f", "\xC3\xA9", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      // Invalid: stray continuation, C0/C1, F5..FF, overlongs, surrogates, above U+10FFFF, cut sequences.
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xF5\x80\x80\x80", "\xFF", "\xE0\x9F\xBF", "\xED\xA0\x80",
      "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98",
      "\xE2\x82"
      "a",
      "\xF0\x9F\x98\""};
  // Some texts are nearly all one kind, so whole blocks of it occur.
  const size_t pool = std::uniform_int_distribution<size_t>(1, std::size(pieces))(rng);
  const size_t base = std::uniform_int_distribution<size_t>(0, std::size(pieces) - pool)(rng);
  std::uniform_int_distribution<size_t> pick(base, base + pool - 1);
  std::string out;
  while (out.size() < length) out += pieces[pick(rng)];
  out.resize(length);
  return out;
}

TEST(JsonWriter, StringsMatchTheByteAtATimeRule) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<size_t> short_length(0, 200);
  for (int round = 0; round < 6000; ++round) {
    const size_t length =
        round % 100 == 0 ? std::uniform_int_distribution<size_t>(1000, 20000)(rng) : short_length(rng);
    const std::string text = random_text(rng, length);
    const std::string expected = reference_json_string(text);
    // At every alignment of the input, after output of any length.
    const size_t shift = static_cast<size_t>(round) % 16;
    const std::string holder = std::string(shift, 'x') + text;
    const std::string_view view = std::string_view(holder).substr(shift);
    const std::string prefix(static_cast<size_t>(round) % 37, 'p');
    std::string fast = prefix;
    append_json_string(fast, view);
    ASSERT_EQ(fast.substr(prefix.size()), expected) << "round " << round;
    std::string portable = prefix;
    detail::append_json_string_portable(portable, view);
    ASSERT_EQ(portable.substr(prefix.size()), expected) << "round " << round;
  }
}

// Short strings are checked whole with overlapping loads of several widths and
// copied as they are when nothing needs attention: one byte (or sequence) that
// does must be found at every position of every length up to four blocks. Each
// string sits at the start of its own allocation, so a read past either end
// shows up under the address sanitizer.
TEST(JsonWriter, ShortStringsWithOneSpecialAtEveryPosition) {
  const std::string_view specials[] = {
      "",  // none: the whole string is copied
      "\"",
      "\\",
      "\n",
      "\x01",
      "\x1f",
      std::string_view("\0", 1),
      "\x7f",              // plain, at the top of ASCII
      "\xC3\xA9",          // well formed, copied as it is
      "\xF0\x9F\x98\x80",  // well formed, four bytes
      // Invalid: replaced.
      "\x80",
      "\xFF",
      "\xE2\x82",
  };
  for (size_t length = 0; length <= 64; ++length) {
    for (std::string_view special : specials) {
      for (size_t at = 0; at + special.size() <= length; ++at) {
        std::string text(length, 'x');
        text.replace(at, special.size(), special);
        const auto copy = std::make_unique_for_overwrite<char[]>(length);
        std::memcpy(copy.get(), text.data(), length);
        const std::string_view view(copy.get(), length);
        const std::string expected = reference_json_string(text);
        std::string fast;
        append_json_string(fast, view);
        ASSERT_EQ(fast, expected) << "length " << length << " at " << at;
        std::string portable;
        detail::append_json_string_portable(portable, view);
        ASSERT_EQ(portable, expected) << "length " << length << " at " << at;
        if (special.empty()) break;
      }
    }
  }
}

// A buffer reserved for exactly the output is filled without growing.
TEST(JsonWriter, ExactReservationIsNotExceeded) {
  for (size_t length : {0, 1, 47, 48, 255, 256, 257, 1000, 70000}) {
    const std::string text(length, 'q');
    std::string out;
    out.reserve(length + 2);
    const size_t capacity = out.capacity();
    append_json_string(out, text);
    EXPECT_EQ(out.size(), length + 2);
    EXPECT_EQ(out.capacity(), capacity) << length;
  }
}

TEST(JsonWriter, KeysAreEscapedAndCommasPlaced) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.begin_object();
  w.key("a\"b");
  w.begin_array();
  w.end_array();
  w.key("c");
  w.null();
  w.end_object();
  w.value("s");
  w.begin_object();
  w.end_object();
  w.end_array();
  EXPECT_EQ(out, R"([{"a\"b":[],"c":null},"s",{}])");
}

}  // namespace
}  // namespace palix::protocol
