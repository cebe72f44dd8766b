#include "common/text.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace palix {
namespace {

TEST(Text, LossyUtf8ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated 3-byte sequence is one subpart
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},          // surrogate: each byte invalid
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lossy_utf8(c.in), c.out) << text::debug_quote(c.in);
    EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in)));
  }
}

// The word-at-a-time paths against a byte-by-byte reading, at every
// alignment and length around a word, with the odd byte at every position.
TEST(Text, ByteCountAndUtf8PrefixMatchAByteByByteReading) {
  const std::vector<std::string> odd = {"\n", "\x80", "\xC3\xA9", "\xE2\x82", "\xFF", "\x0A\x0A", "\x8A"};
  for (const auto& bad : odd) {
    for (size_t length = 0; length < 40; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'x');
        text.insert(at, bad);
        const std::string_view view = std::string_view(text).substr(length % 3);
        size_t feeds = 0;
        for (char c : view) feeds += c == '\n' ? 1 : 0;
        ASSERT_EQ(text::count_byte(view, '\n'), feeds) << text::debug_quote(view);
        // Whole characters one at a time: at most 4 bytes, below the word path.
        size_t prefix = 0;
        while (prefix < view.size()) {
          size_t end = prefix + 1;
          while (end <= view.size() && !text::is_valid_utf8(view.substr(prefix, end - prefix))) {
            if (end - prefix >= 4) break;
            ++end;
          }
          if (end > view.size() || !text::is_valid_utf8(view.substr(prefix, end - prefix))) break;
          prefix = end;
        }
        ASSERT_EQ(text::valid_utf8_prefix(view), prefix) << text::debug_quote(view);
      }
    }
  }
}

// Long runs where every word matches: the per-position tallies of the word
// path are summed before they can overflow, at every length around a round.
TEST(Text, ByteCountOfLongRunsOfMatches) {
  for (size_t length : {2039, 2040, 2041, 2047, 2048, 2049, 4079, 4080, 4081, 65536, 1048576 + 5}) {
    std::string feeds(length, '\n');
    ASSERT_EQ(text::count_byte(feeds, '\n'), length) << length;
    feeds[length / 2] = 'x';
    feeds[length - 1] = 'y';
    ASSERT_EQ(text::count_byte(feeds, '\n'), length - 2) << length;
    ASSERT_EQ(text::count_byte(feeds, 'x'), 1u) << length;
  }
}

TEST(Text, TrimAndBoundaries) {
  EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0"), "");
  EXPECT_EQ(text::trim_ascii(" \xC2\xA0x "), "\xC2\xA0x");
  std::string s =
      "a\xC3\xA9"
      "b";
  EXPECT_EQ(text::floor_char_boundary(s, 2), 1u);
  EXPECT_EQ(text::floor_char_boundary(s, 3), 3u);
  EXPECT_EQ(text::floor_char_boundary(s, 99), s.size());
  EXPECT_EQ(text::debug_quote("a\"b\n\x01"), "\"a\\\"b\\n\\u{1}\"");
}

TEST(Crypto, DigestsAndEncodings) {
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex(), crypto::sha256_hex("abc"));
  std::string raw = "\xFB\xFF\x00\x01xyz";
  raw.resize(7);
  auto enc = crypto::base64url_encode(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  EXPECT_EQ(enc.find('='), std::string::npos);
  EXPECT_EQ(crypto::base64url_decode(enc), raw);
  EXPECT_FALSE(crypto::base64url_decode("ab+c").has_value());
  EXPECT_FALSE(crypto::base64url_decode("a").has_value());
  auto id = crypto::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, crypto::uuid_v4());
}

}  // namespace
}  // namespace palix
