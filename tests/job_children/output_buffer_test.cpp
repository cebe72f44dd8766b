// The output buffer: holding back while scanning, withholding from the first
// secret on, the ring and cursor reads.

#include "job_children/output_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "secret_pieces.h"

namespace palix::job_children {
namespace {

// Reads from the oldest kept offset with no tail limit, so it returns everything currently
// visible, up to one full ring.
std::string all_text(OutputBuffer& buffer) {
  return buffer.read_with_cursor(OutputBuffer::kCapacity, buffer.start_offset(), std::nullopt).text;
}

TEST(OutputBuffer, ScanningReleasesWholeLinesThenLagsFourKiBWithoutLineFeeds) {
  OutputBuffer buffer(true);
  buffer.push("abc");
  // A scanning buffer holds back a partial line: "abc" has no line feed, so nothing is visible
  // until "def\n" releases all 7 bytes.
  EXPECT_EQ(buffer.end_offset(), 0u);
  buffer.push("def\n");
  EXPECT_EQ(buffer.end_offset(), 7u);
  EXPECT_EQ(all_text(buffer), "abcdef\n");

  struct Case {
    size_t pushed;
    uint64_t visible;
  };
  // Without line feeds the visible end lags 4096 bytes behind: 5000 pushed shows 904, 4096 shows
  // 0, 4097 shows 1. finish then releases the rest.
  for (const Case c : {Case{5000, 904}, Case{4096, 0}, Case{4097, 1}}) {
    OutputBuffer lagging(true);
    lagging.push(std::string(c.pushed, 'x'));
    EXPECT_EQ(lagging.end_offset(), c.visible) << c.pushed;
    lagging.finish();
    EXPECT_EQ(lagging.end_offset(), c.pushed);
    EXPECT_TRUE(lagging.closed());
  }
}

TEST(OutputBuffer, NonScanningBufferShowsEverythingAtOnceAndNeverWithholds) {
  OutputBuffer buffer(false);
  buffer.push("abc");
  buffer.push(palix::testing::sample_token());
  // Without scanning, end_offset counts every pushed byte at once, the secret included.
  EXPECT_EQ(buffer.end_offset(), 3 + palix::testing::sample_token().size());
  EXPECT_FALSE(buffer.withheld());
}

TEST(OutputBuffer, SecretIsWithheldFromTheFirstFindingOn) {
  const std::string token = palix::testing::sample_token();
  OutputBuffer buffer(true);
  buffer.push("before\n");
  buffer.push("key " + token.substr(0, 15));  // held: no line feed yet
  // "before\n" is 7 bytes; the partial token line has no line feed yet, so it stays held.
  EXPECT_EQ(buffer.end_offset(), 7u);
  buffer.push(token.substr(15) + " after\n");
  ASSERT_TRUE(buffer.withheld());
  // Once the secret is found, start moves up to the end as well, so even the already released
  // "before\n" can no longer be read. Later pushes and finish add nothing.
  EXPECT_EQ(buffer.end_offset(), 7u);
  EXPECT_EQ(buffer.start_offset(), 7u);
  EXPECT_EQ(buffer.read_cursor(), 7u);
  buffer.push("more\n");
  buffer.finish();
  EXPECT_EQ(buffer.end_offset(), 7u);
  EXPECT_EQ(buffer.read_with_cursor(100, 0, std::nullopt).text, "");
}

TEST(OutputBuffer, ReleasedHalfOfASecretDisappearsWhenTheRestArrives) {
  const std::string token = palix::testing::sample_token();
  OutputBuffer buffer(true);
  buffer.push(std::string(100, 'z') + " " + token.substr(0, 12));
  // Pushes out the held text: 100 bytes, a space and 12 token bytes make the 113 checked next.
  buffer.release_safe_pending(true);
  ASSERT_EQ(buffer.end_offset(), 113u);
  ASSERT_FALSE(buffer.withheld());
  buffer.push(token.substr(12) + "\n");
  EXPECT_TRUE(buffer.withheld());
  // Start jumps to 113, so the released bytes holding the first half of the token cannot be read
  // back.
  EXPECT_EQ(buffer.start_offset(), 113u);
  EXPECT_EQ(buffer.read_with_cursor(1000, 0, std::nullopt).text, "");
}

TEST(OutputBuffer, CursorReadsAcrossMoreThanTwoMiBWithTheRingWrapping) {
  OutputBuffer buffer(false);
  std::string expected;
  // Lines with their own offset, pushed in pump-sized chunks: 2.5 MiB in all.
  std::string stream;
  // Each line is distinct, so a byte misplaced across the wrap shows up in the comparison. The
  // loop stops at or past 2,621,440 bytes.
  for (size_t i = 0; stream.size() < 2'621'440; ++i) stream += "line " + std::to_string(i) + "\n";
  uint64_t cursor = 0;
  std::string read_back;
  // Each 8192-byte push is followed by a 65536-byte read with no position, which continues from
  // the stored cursor and drains what was just pushed.
  for (size_t at = 0; at < stream.size(); at += 8192) {
    buffer.push(std::string_view(stream).substr(at, 8192));
    // A reader that keeps up sees every byte, in order, across the wrap.
    auto r = buffer.read_with_cursor(65536, std::nullopt, std::nullopt);
    EXPECT_FALSE(r.truncated);
    read_back += r.text;
    cursor = r.cursor;
  }
  EXPECT_EQ(read_back, stream);
  EXPECT_EQ(cursor, stream.size());
  EXPECT_EQ(buffer.end_offset(), stream.size());
  EXPECT_EQ(buffer.start_offset(), stream.size() - OutputBuffer::kCapacity);

  // A reader from 0 has lost the front: it starts at the oldest kept byte.
  auto from_zero = buffer.read_with_cursor(100, 0, std::nullopt);
  // Position 0 is older than the oldest kept byte, so the read begins at start_offset and reports
  // that offset as available_from.
  EXPECT_TRUE(from_zero.truncated);
  EXPECT_EQ(from_zero.available_from, buffer.start_offset());
  EXPECT_EQ(from_zero.text, stream.substr(buffer.start_offset(), 100));
  EXPECT_TRUE(from_zero.has_more);

  // Reading the kept MiB in pieces gives exactly the stream's last MiB.
  std::string kept;
  uint64_t at = buffer.start_offset();
  for (;;) {
    auto r = buffer.read_with_cursor(65536, at, std::nullopt);
    kept += r.text;
    at = r.cursor;
    // has_more turns false once the cursor reaches the end.
    if (!r.has_more) break;
  }
  EXPECT_EQ(kept, stream.substr(stream.size() - OutputBuffer::kCapacity));

  auto tail = buffer.read_with_cursor(65536, std::nullopt, 10);
  EXPECT_EQ(tail.text, stream.substr(stream.size() - 10));
  EXPECT_FALSE(tail.truncated);
}

TEST(OutputBuffer, PositionsOutsideTheKeptRangeAreClamped) {
  OutputBuffer buffer(false);
  buffer.push(std::string(OutputBuffer::kCapacity + 10, 'q'));
  // Pushing 10 bytes beyond capacity drops the first 10, so the stored cursor 0 is clamped to 10.
  // The 4-byte read then leaves the cursor at 14.
  auto r = buffer.read_with_cursor(4, std::nullopt, std::nullopt);  // stored cursor 0
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.available_from, 10u);
  EXPECT_EQ(r.cursor, 14u);

  OutputBuffer small(false);
  small.push("hello");
  // A tail of 50 bytes asks for more than the 5 stored, so all 5 come back without truncation.
  auto tail = small.read_with_cursor(100, std::nullopt, 50);
  EXPECT_EQ(tail.text, "hello");
  EXPECT_FALSE(tail.truncated);
  auto beyond = small.read_with_cursor(100, 99, std::nullopt);
  EXPECT_EQ(beyond.text, "");
  // Position 99 lies past the end and is clamped to the end offset 5.
  EXPECT_EQ(beyond.cursor, 5u);
  EXPECT_FALSE(beyond.has_more);

  // Two reads without a position return consecutive pieces; a peek stores nothing.
  OutputBuffer pieces(false);
  pieces.push("abcdef");
  EXPECT_EQ(pieces.peek(3, std::nullopt, std::nullopt).text, "abc");
  EXPECT_EQ(pieces.read_with_cursor(3, std::nullopt, std::nullopt).text, "abc");
  EXPECT_EQ(pieces.read_with_cursor(3, std::nullopt, std::nullopt).text, "def");
}

}  // namespace
}  // namespace palix::job_children
