/*
 * Checks two routines that cut UTF-8 bytes without keeping half a character: truncate_utf8_safe
 * shortens a string or byte vector in place to a limit, and read_utf8_safe_deque reads up to a
 * limit from a byte ring at a cursor, returning the decoded text and the cursor for the next read.
 * Case tables pin each edge. Sweeps check that a ring given as two spans reads like a deque, and
 * that successive reads rebuild the ring.
 */
#include "jobs/text_output.h"

#include <gtest/gtest.h>

#include <limits>

namespace palix::jobs::text_output {
namespace {

const std::string kEuro = "\xE2\x82\xAC";      // U+20AC, 3 bytes
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
const std::string kReplacement = "\xEF\xBF\xBD";

struct CutCase {
  const char* name;
  std::string bytes;
  uint64_t limit;
  size_t kept;
};

// Only a complete character that starts before the limit and ends past it pulls the cut back to
// its lead byte; broken sequences are cut exactly at the limit. Example: "ab" plus the euro sign
// at limit 4 keeps 2, because the lead at index 2 ends at 5. But "ab" plus a lead and one
// continuation at limit 3 keeps 3, because that character never completes.
TEST(TruncateUtf8Safe, CutsAtLimitUnlessAWholeCharacterStraddlesIt) {
  const CutCase cases[] = {
      {"fits", "ab" + kEuro, 5, 5},
      {"longer limit than data", "ab", 100, 2},
      {"huge limit", "ab", std::numeric_limits<uint64_t>::max(), 2},
      {"limit zero", "abc", 0, 0},
      {"straddling 3-byte char dropped", "ab" + kEuro, 3, 2},
      {"straddling 3-byte char, limit inside", "ab" + kEuro, 4, 2},
      {"cut right after char", "ab" + kEuro + "c", 5, 5},
      {"4-byte char at start, limit 1", kGrin, 1, 0},
      {"4-byte char at start, limit 3", kGrin + "x", 3, 0},
      {"ascii at limit keeps incomplete lead before it",
       "a\xE2"
       "bc",
       2, 2},
      {"stray continuation run after complete char", "a\xC3\xA9\x80\x80\x80", 4, 4},
      {"character missing its last byte, data ends early", "ab\xE2\x82", 3, 3},
      {"lead followed by a non-continuation", "a\xE2\x82zz", 2, 2},
      {"continuation run without lead", "\x80\x80\x80\x80", 2, 2},
      {"not-a-lead byte before continuations", "a\xC0\x80\x80", 2, 2},
      {"byte F5 is not a lead", "a\xF5\x80\x80\x80", 3, 3},
      {"surrogate-like sequence still treated as 3 wide", "a\xED\xA0\x80", 2, 1},
      {"7-byte file, char at bytes 3-5, limit 4", "ab" + kEuro + "cd", 4, 2},
      {"7-byte file, char at bytes 3-5, limit 5", "ab" + kEuro + "cd", 5, 5},
      {"2-byte char straddling limit 5", "abcd\xC3\xA9", 5, 4},
  };
  for (const auto& c : cases) {
    // The string and vector overloads must keep the same bytes.
    std::string bytes = c.bytes;
    truncate_utf8_safe(bytes, c.limit);
    EXPECT_EQ(bytes, c.bytes.substr(0, c.kept)) << c.name;

    std::vector<uint8_t> vec(c.bytes.begin(), c.bytes.end());
    truncate_utf8_safe(vec, c.limit);
    EXPECT_EQ(vec.size(), c.kept) << c.name << " (vector)";
  }
}

struct RingCase {
  const char* name;
  std::string bytes;
  uint64_t cursor;
  uint64_t limit;
  std::string text;
  uint64_t next;
};

// A cursor on a continuation byte skips to the next boundary, and a cursor past the end is clamped
// to the ring size. next_cursor counts raw bytes, so an invalid byte read as one replacement
// character advances it by one.
TEST(ReadUtf8SafeDeque, StartsAndEndsOnCharacterBoundaries) {
  const RingCase cases[] = {
      {"whole ring", "hello", 0, 100, "hello", 5},
      {"cursor inside 2-byte char skips it", "\xC3\xA9x", 1, 100, "x", 3},
      {"cursor past the end", "abc", 10, 100, "", 3},
      {"cursor at the end", "abc", 3, 100, "", 3},
      {"limit below first whole char", kGrin + "a", 0, 1, "", 0},
      {"limit cuts before straddling char", "ab" + kEuro + "c", 0, 3, "ab", 2},
      {"invalid byte decoded as replacement",
       "a\xFF"
       "b",
       0, 1000, "a" + kReplacement + "b", 3},
      {"read from middle with limit", "abcdef", 2, 3, "cde", 5},
      {"only continuation bytes left", "a\x80\x80", 1, 10, "", 3},
      {"limit zero", "abc", 1, 0, "", 1},
      {"huge limit saturates", "ab", 0, std::numeric_limits<uint64_t>::max(), "ab", 2},
  };
  for (const auto& c : cases) {
    std::deque<uint8_t> ring(c.bytes.begin(), c.bytes.end());
    auto got = read_utf8_safe_deque(ring, c.cursor, c.limit);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.next_cursor, c.next) << c.name;
  }
}

// A 4-byte character with limit 2 never fits, so the cursor stays at 0 and repeating the same
// limit makes no progress.
TEST(ReadUtf8SafeDeque, RepeatedReadAtAStuckCursorGivesTheSameEmptyResult) {
  std::deque<uint8_t> ring(kGrin.begin(), kGrin.end());
  auto first = read_utf8_safe_deque(ring, 0, 2);
  auto second = read_utf8_safe_deque(ring, first.next_cursor, 2);
  EXPECT_EQ(first.text, "");
  EXPECT_EQ(first.next_cursor, 0u);
  EXPECT_EQ(second.next_cursor, 0u);
}

TEST(ReadUtf8SafeDeque, SplitRingReadsLikeAContiguousOne) {
  // Every split of the ring into two halves, every cursor and limit: the two
  // forms must agree, so a wrapped ring never changes what a reader sees.
  const std::string bytes = "a" + kEuro + "\xFF" + kGrin + "b\xC3\xA9" + "\x80" + "z";
  std::deque<uint8_t> ring(bytes.begin(), bytes.end());
  std::vector<uint8_t> flat(bytes.begin(), bytes.end());
  for (size_t split = 0; split <= flat.size(); ++split) {
    std::span<const uint8_t> first(flat.data(), split);
    std::span<const uint8_t> second(flat.data() + split, flat.size() - split);
    // Cursor and limit run one past the ring size so the clamping paths are compared too. The
    // sample mixes every character width, an invalid byte and a stray continuation.
    for (uint64_t cursor = 0; cursor <= flat.size() + 1; ++cursor) {
      for (uint64_t limit = 0; limit <= flat.size() + 1; ++limit) {
        auto a = read_utf8_safe_deque(ring, cursor, limit);
        auto b = read_utf8_safe_deque(first, second, cursor, limit);
        ASSERT_EQ(a.text, b.text) << "split " << split << " cursor " << cursor << " limit " << limit;
        ASSERT_EQ(a.next_cursor, b.next_cursor) << "split " << split << " cursor " << cursor << " limit " << limit;
      }
    }
  }
}

TEST(ReadUtf8SafeDeque, SuccessiveReadsCoverTheRingWithoutLossOrSplits) {
  const std::string bytes = "x" + kEuro + kGrin + "yz" + kEuro;
  std::deque<uint8_t> ring(bytes.begin(), bytes.end());
  for (uint64_t limit = 4; limit <= 6; ++limit) {
    std::string joined;
    uint64_t cursor = 0;
    // Limits 4 to 6 fit the widest character here, so each read advances; the guard only bounds a
    // loop that would otherwise spin.
    for (int guard = 0; guard < 20 && cursor < ring.size(); ++guard) {
      auto got = read_utf8_safe_deque(ring, cursor, limit);
      EXPECT_LE(got.next_cursor - cursor, limit);
      joined += got.text;
      cursor = got.next_cursor;
    }
    // Joined reads must equal the ring, so no character was split or lost between reads.
    EXPECT_EQ(joined, bytes) << "limit " << limit;
  }
}

}  // namespace
}  // namespace palix::jobs::text_output
