/*
 * Exercises the low-level file helpers directly, each test calling one of them on hand-made values
 * or on files in a TempTree. The helpers covered are line splitting and offsets, file kinds and
 * timestamps, and metadata built from a stat record. Also covered are job error results, copy
 * entry ordering, and opening, prefix reading and digesting through a descriptor. Failures are
 * compared by their exact message text, so any change to a helper's message must be matched here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/crypto.h"
#include "common/error.h"
#include "files/copy_entries.h"
#include "files/filesystem_files.h"
#include "jobs/results.h"
#include "temp_tree.h"

namespace palix::files {
namespace {

using protocol::FileKind;
using testing::TempTree;

// The bytes the helpers put in place of input that is not valid UTF-8, as the name and path cases
// below expect.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Lines, SplitAfterEveryLineFeedKeepingIt) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A split keeps each line feed on the line it ends. A carriage return stays an ordinary byte,
  // text after the last line feed is one more line, and empty text has no lines at all.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one\n"}},
      {"one\ntwo", {"one\n", "two"}},
      {"a\n\nb\n", {"a\n", "\n", "b\n"}},
      {"\n", {"\n"}},
      {"crlf\r\nnext\r\n", {"crlf\r\n", "next\r\n"}},
      {"trailing cr\r", {"trailing cr\r"}},
  };
  for (const auto& c : cases) {
    auto got = split_lines(c.text);
    ASSERT_EQ(got.size(), c.lines.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.lines[i]);
    EXPECT_EQ(count_lines(c.text), c.lines.size()) << c.text;
    // Line offsets agree with the split, and run out at the end of the text.
    size_t offset = 0;
    // Runs two indexes past the last line, so line_start is checked at the end of the text and
    // beyond it. For "one\ntwo" it must give 0, 4 and 7, then 7 again, clamped to the size.
    for (size_t i = 0; i <= c.lines.size() + 1; ++i) {
      EXPECT_EQ(line_start(c.text, i), std::min(offset, c.text.size())) << c.text << " line " << i;
      if (i < c.lines.size()) offset += c.lines[i].size();
    }
  }
}

TEST(FileKindOf, FollowsTheTypeBits) {
  EXPECT_EQ(kind_of(S_IFREG | 0644), FileKind::file);
  EXPECT_EQ(kind_of(S_IFDIR | 0755), FileKind::directory);
  EXPECT_EQ(kind_of(S_IFLNK | 0777), FileKind::symlink);
  // Pipes, sockets and both device kinds all fall into the one other kind, whatever their
  // permission bits.
  for (mode_t other : {S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK}) EXPECT_EQ(kind_of(other | 0600), FileKind::other);
}

TEST(FileTime, WholeMillisecondsOrAbsent) {
  EXPECT_EQ(file_time_unix_ms({0, 0}), 0u);
  // Nanoseconds are truncated, not rounded: 999'999'999 ns adds 999 ms, giving 1'700'000'000'999.
  EXPECT_EQ(file_time_unix_ms({1'700'000'000, 999'999'999}), 1'700'000'000'999u);
  // A time before the epoch has no value, and neither does a seconds count whose product with 1000
  // overflows.
  EXPECT_EQ(file_time_unix_ms({-1, 500'000'000}), std::nullopt);
  EXPECT_EQ(file_time_unix_ms({std::numeric_limits<time_t>::max(), 0}), std::nullopt);
  // Fits exactly: (max / 1000) seconds plus the remaining milliseconds.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto top = static_cast<time_t>(kMax / 1000);
  // For kMax = 18'446'744'073'709'551'615 this is 18'446'744'073'709'551 seconds plus 615 ms,
  // exactly kMax. One more millisecond, 616, must overflow to nullopt.
  EXPECT_EQ(file_time_unix_ms({top, static_cast<long>(kMax % 1000) * 1'000'000}), kMax);
  EXPECT_EQ(file_time_unix_ms({top, static_cast<long>(kMax % 1000 + 1) * 1'000'000}), std::nullopt);
}

TEST(BuildMetadata, NameReadonlyAndTimes) {
  struct stat st {};
  st.st_size = 12;
  st.st_mtim = {1'600'000'000, 250'000'000};

  st.st_mode = S_IFREG | 0444;
  auto meta = build_metadata("/r/dir/file.txt", st, FileKind::file);
  EXPECT_EQ(meta.path, "/r/dir/file.txt");
  EXPECT_EQ(meta.name, "file.txt");
  EXPECT_EQ(meta.size, 12u);
  // With mode 0444 no write bit is set, so the entry is read-only. The next two checks show that a
  // write bit for the owner alone, or for others alone, is enough to clear it.
  EXPECT_TRUE(meta.readonly);
  EXPECT_EQ(meta.modified_unix_ms, 1'600'000'000'250u);

  st.st_mode = S_IFREG | 0200;
  EXPECT_FALSE(build_metadata("/f", st, FileKind::file).readonly);
  st.st_mode = S_IFREG | 0002;
  EXPECT_FALSE(build_metadata("/f", st, FileKind::file).readonly);

  st.st_mtim = {-100, 0};
  EXPECT_EQ(build_metadata("/f", st, FileKind::file).modified_unix_ms, std::nullopt);

  struct NameCase {
    std::string path, name;
  };
  // The name is the last real component, so a trailing slash or "." is skipped. "/" and a path
  // ending in ".." keep the whole path as their name, and bytes that are not UTF-8 are replaced.
  const NameCase names[] = {
      {"/", "/"},
      {"/a/..", "/a/.."},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"rel", "rel"},
      {".", "."},
      {"/bad\xFFname", "bad" + kReplacement + "name"},
  };
  for (const auto& c : names) EXPECT_EQ(build_metadata(c.path, st, FileKind::directory).name, c.name) << c.path;
  EXPECT_EQ(build_metadata("/x\xFF", st, FileKind::file).path, "/x" + kReplacement);
}

TEST(ErrorResults, OutermostMessageOnlyAndBlocks) {
  // Context wraps the OS error, and the result's message is the outermost context only. A bare OS
  // error gives just its OS text.
  Error wrapped = Error::os(ENOENT);
  wrapped.context("failed to open the source");
  auto result = error_result(wrapped);
  ASSERT_TRUE(result.is<protocol::JobResult::Error>());
  EXPECT_EQ(result.get_if<protocol::JobResult::Error>()->message, "failed to open the source");
  EXPECT_EQ(error_result(Error::os(ENOENT)).get_if<protocol::JobResult::Error>()->message, os_error_text(ENOENT));

  // A security refusal becomes its own result kind carrying the category, while a message failure
  // becomes a plain error result.
  auto blocked = ReadFailure::blocked(protocol::SecurityBlockKind::authentication_secret).to_result();
  ASSERT_TRUE(blocked.is<protocol::JobResult::SecurityBlocked>());
  EXPECT_EQ(blocked.get_if<protocol::JobResult::SecurityBlocked>()->category,
            protocol::SecurityBlockKind::authentication_secret);
  EXPECT_EQ(ReadFailure::message("m").to_result(), protocol::JobResult::error("m"));
}

TEST(Sha256Bytes, EmptyInputIsTheStandardDigest) {
  EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CopyEntryOrder, ShallowFirstDirectoriesFirstThenByComponents) {
  // Each entry gives a source path, a relative path, a mode and whether it is a directory. Entries
  // sort by depth, then directories before files. So the directories "a" and "c" come first, then
  // the files "a-b" and "b", and the deeper "a/x" last.
  std::vector<CopyEntry> entries = {
      {"/s/b", "b", 0644, false}, {"/s/a", "a", 0755, true},      {"/s/a/x", "a/x", 0644, false},
      {"/s/c", "c", 0755, true},  {"/s/a-b", "a-b", 0644, false},
  };
  sort_copy_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.relative);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "a-b", "b", "a/x"}));

  // Component order, not text order: "a" < "a-b" although "a-b/c" < "a/b" as text.
  std::vector<CopyEntry> deep = {{"", "a-b/c", 0, false}, {"", "a/b", 0, false}};
  sort_copy_entries(deep);
  EXPECT_EQ(deep[0].relative, "a/b");
}

TEST(Sha256Descriptor, MatchesAWholeBufferDigestAcrossChunkBoundaries) {
  TempTree dir;
  // Sizes on either side of one chunk and across several, filled with varied bytes, check that the
  // chunked digest of a file matches hashing the whole buffer at once.
  for (size_t size : {size_t{0}, size_t{1}, kDigestChunkBytes - 1, kDigestChunkBytes, kDigestChunkBytes + 1,
                      3 * kDigestChunkBytes + 7}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    auto path = dir.file("f" + std::to_string(size), content);
    auto digest = sha256_path(path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, crypto::sha256_hex(content)) << size;
  }
}

TEST(OpenRegular, RefusesNonRegularFilesWithoutBlocking) {
  TempTree dir;
  auto fifo = dir.fifo("pipe");
  auto sub = dir.dir("sub");
  // A FIFO without a writer would block a plain open or read forever.
  auto pending = std::async(std::launch::async, [&] { return open_regular(fifo); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto opened = pending.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "not a regular file: " + fifo);

  auto for_dir = open_regular(sub);
  ASSERT_FALSE(for_dir);
  EXPECT_EQ(for_dir.error().message(), "not a regular file: " + sub);

  auto missing = open_regular(dir.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), os_error_text(ENOENT));

  // A path with an embedded NUL byte is refused with a message of its own, not an OS error text.
  auto nul = open_regular(dir.path("a") + std::string(1, '\0') + "b");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "path contains a NUL byte");
}

TEST(OpenRegular, RefusesALinkSwappedInAfterAuthorisation) {
  TempTree dir;
  dir.file("outside-secret", "do not read");
  auto target = dir.file("file", "inside");
  // The path was canonical when it was authorised; then the file became a link.
  std::filesystem::remove(target);
  dir.link("file", dir.path("outside-secret"));
  auto opened = open_regular(target);
  ASSERT_FALSE(opened);
  // The ELOOP text shows that a link in the last component is refused rather than followed to the
  // file outside.
  EXPECT_EQ(opened.error().message(), os_error_text(ELOOP));

  // The same for a directory component along the way.
  dir.file("real/inner", "x");
  // The path is built before the link exists. Opening through a link to a real directory is
  // refused the same way, so links in earlier components are refused too.
  auto through = dir.path("linkdir/inner");
  dir.link("linkdir", dir.path("real"));
  auto via_dir = open_regular(through);
  ASSERT_FALSE(via_dir);
  EXPECT_EQ(via_dir.error().message(), os_error_text(ELOOP));
}

TEST(ReadPrefix, StopsAtTheLimitOrTheEnd) {
  TempTree dir;
  std::string content(200'000, 'x');
  auto file = open_regular(dir.file("big", content));
  ASSERT_TRUE(file);
  // Limits around 64 KiB and around the 200'000-byte file size, each with several hints, must
  // yield min(limit, file size) bytes, so the hint never changes the result. The same descriptor
  // serves every call and each still gets the full prefix, so earlier reads do not shift where the
  // next one starts.
  for (uint64_t limit : {0ull, 1ull, 65'535ull, 65'536ull, 199'999ull, 200'000ull, 200'001ull, 10'000'000ull}) {
    for (uint64_t hint : {0ull, 10ull, 200'000ull}) {
      auto got = read_prefix(file->fd.get(), limit, hint);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), std::min<uint64_t>(limit, content.size())) << limit << " hint " << hint;
    }
  }
}

TEST(Metadata, FollowsLinksOrNot) {
  TempTree dir;
  auto file = dir.file("file", "12345");
  auto link = dir.link("link", file);
  // metadata_for follows the link to report the file's kind and size but keeps the path as given.
  // metadata_for_entry describes the link itself.
  auto followed = metadata_for(link);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->kind, FileKind::file);
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->path, link);
  auto entry = metadata_for_entry(link);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, FileKind::symlink);
  auto missing = metadata_for(dir.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace palix::files
