/*
 * Tests the stat and list jobs and summarise_content, the single pass that gives a file's digest,
 * line count and UTF-8 check. InspectTest holds a TempTree, a policy rooted at it, and a job
 * policy that tests may change (custom_blocked_paths) before calling stat or list. stat_ok and
 * list_ok unwrap the expected result kind and record a failure otherwise. A test then keeps
 * checking on a default value. Listings are compared through names relative to the listed
 * directory, in the order the listing returns them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/error.h"
#include "common/text.h"
#include "files/filesystem.h"
#include "files/filesystem_files.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::files {
namespace {

using protocol::FileKind;
using protocol::JobResult;
using protocol::SecurityBlockKind;
using testing::TempTree;

class InspectTest : public ::testing::Test {
 protected:
  InspectTest() : policy_(make_policy(dir_.base())) {}
  static security::SecurityPolicy make_policy(const std::string& root) {
    std::vector<std::string> roots{root};
    return *security::SecurityPolicy::from_existing_roots(roots);
  }

  protocol::FileStat stat_ok(const std::string& path) {
    auto r = stat(path, policy_, job_);
    auto s = r.get_if<JobResult::FileStat>();
    if (!s) {
      ADD_FAILURE() << "stat of " << path << " gave " << r.kind_name();
      return {};
    }
    return s->stat;
  }
  protocol::DirectoryListing list_ok(const std::string& path, uint64_t entries, uint64_t depth) {
    auto r = list(path, entries, depth, policy_, job_);
    auto d = r.get_if<JobResult::Directory>();
    if (!d) {
      ADD_FAILURE() << "list of " << path << " gave " << r.kind_name();
      return {};
    }
    return d->listing;
  }
  // Strips the root and the separator after it, so "<root>/d1/mid.txt" becomes "d1/mid.txt". Every
  // entry must therefore lie under root.
  static std::vector<std::string> names(const protocol::DirectoryListing& listing, const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(e.path.substr(root.size() + 1));
    return out;
  }

  TempTree dir_;
  security::SecurityPolicy policy_;
  protocol::JobSecurityPolicy job_;
};

TEST_F(InspectTest, StatOfFilesReportsDigestAndLinesBySize) {
  struct Case {
    const char* name;
    std::string content;
    bool hashed;
    std::optional<uint64_t> lines;
  };
  // A stat digests small files only, and 5 MiB is already past that limit. It counts lines only
  // for valid UTF-8 within the line limit, so 17 MiB of 'x', one line, gets no count. An empty
  // file counts 0 lines, and invalid UTF-8 keeps its digest but loses its count.
  const Case cases[] = {
      {"small text", "a\nb\nc", true, 3},
      {"empty", "", true, 0},
      {"invalid UTF-8", "a\n\xFF\n", true, std::nullopt},
      {"5 MiB", std::string(5 * 1024 * 1024, '\n'), false, 5 * 1024 * 1024},
      {"17 MiB", std::string(17 * 1024 * 1024, 'x'), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = dir_.file("f", c.content);
    auto s = stat_ok(path);
    EXPECT_EQ(s.metadata.kind, FileKind::file) << c.name;
    EXPECT_EQ(s.metadata.size, c.content.size()) << c.name;
    EXPECT_EQ(s.metadata.path, path) << c.name;
    EXPECT_EQ(s.metadata.name, "f") << c.name;
    EXPECT_EQ(s.sha256, c.hashed ? std::optional(crypto::sha256_hex(c.content)) : std::nullopt) << c.name;
    EXPECT_EQ(s.line_count, c.lines) << c.name;
  }
}

// The one-pass digest, line count and UTF-8 check against one-shot readings of
// the same bytes, at every size around a chunk, with a line feed, a two- and a
// four-byte character, an invalid byte or a cut character at the chunk's end.
TEST_F(InspectTest, ContentSummaryMatchesOneShotReadingsAcrossChunks) {
  constexpr size_t kChunk = kDigestChunkBytes;
  const std::vector<std::string> ends = {"", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xF0\x9F", "\xC3\xA9\n"};
  // The positions size, size - 2 and size / 2 put the ending at the end, straddling the end, or
  // mid-file. With size kChunk and at kChunk - 2, a four-byte character spans bytes kChunk - 2 to
  // kChunk + 1, across the first chunk boundary.
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 2}) {
    for (const auto& end : ends) {
      for (size_t at : {size, size > 2 ? size - 2 : size, size / 2}) {
        std::string content(size, 'x');
        // A line feed every 61 bytes from byte 7 makes lines that cross chunk boundaries.
        for (size_t i = 7; i < size; i += 61) content[i] = '\n';
        content.insert(std::min(at, content.size()), end);
        auto file = open_regular(dir_.file("f", content));
        ASSERT_TRUE(file);
        // true asks for the digest and kMaxLineFileBytes is the line limit. A line count is
        // expected exactly when the content is valid UTF-8.
        auto summary = summarise_content(file->fd.get(), true, kMaxLineFileBytes);
        ASSERT_TRUE(summary);
        const std::string label = fmt::format("size {} end {} at {}", size, text::debug_quote(end), at);
        EXPECT_EQ(summary->sha256, crypto::sha256_hex(content)) << label;
        EXPECT_EQ(summary->line_count,
                  text::is_valid_utf8(content) ? std::optional(count_lines(content)) : std::nullopt)
            << label;
      }
    }
  }
  // Past the line limit: the digest still covers every byte, no line count;
  // without a digest the count is just as absent.
  const std::string long_text(3 * kChunk, '\n');
  auto file = open_regular(dir_.file("long", long_text));
  ASSERT_TRUE(file);
  auto hashed = summarise_content(file->fd.get(), true, kChunk);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->sha256, crypto::sha256_hex(long_text));
  EXPECT_FALSE(hashed->line_count);
  // The same descriptor serves all three calls, and each sees the whole file. With false the
  // digest is left out. A line limit of one chunk is too small for a count, while 3 * kChunk
  // admits the file exactly and counts one line per feed.
  auto counted = summarise_content(file->fd.get(), false, kChunk);
  ASSERT_TRUE(counted);
  EXPECT_FALSE(counted->sha256 || counted->line_count);
  auto within = summarise_content(file->fd.get(), false, 3 * kChunk);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->line_count, 3 * kChunk);
}

TEST_F(InspectTest, StatFollowsLinksAndReportsNonFilesPlainly) {
  auto target = dir_.file("target.txt", "x\n");
  auto link = dir_.link("link", target);
  // Unlike metadata_for, stat reports the link's target as the path, and the count comes from that
  // target's one line.
  auto s = stat_ok(link);
  EXPECT_EQ(s.metadata.kind, FileKind::file);
  EXPECT_EQ(s.metadata.path, target);
  EXPECT_EQ(s.line_count, 1u);

  auto sub = dir_.dir("sub");
  // A directory or a FIFO is described by its kind alone, with neither digest nor line count.
  auto d = stat_ok(sub);
  EXPECT_EQ(d.metadata.kind, FileKind::directory);
  EXPECT_FALSE(d.sha256 || d.line_count);

  auto f = stat_ok(dir_.fifo("pipe"));
  EXPECT_EQ(f.metadata.kind, FileKind::other);
  EXPECT_FALSE(f.sha256 || f.line_count);

  // A birth time, where the file system keeps one, is recent.
  if (s.created_unix_ms) {
    EXPECT_GT(*s.created_unix_ms, 1'600'000'000'000u);
  }

  EXPECT_EQ(stat(dir_.file(".env", "A=1"), policy_, job_), JobResult::blocked(SecurityBlockKind::protected_path));
  TempTree outside;
  auto out = outside.file("o", "o");
  EXPECT_EQ(stat(out, policy_, job_), JobResult::error("path is outside every allowed root: " + out));
}

TEST_F(InspectTest, ListingLimitsAtTheirBoundaries) {
  auto exact = dir_.dir("two");
  dir_.file("two/a", "");
  dir_.file("two/b", "");
  // Limits count entries: two entries fit a limit of 2 exactly, and a limit of 1 leaves one out
  // and is truncated. Zero for both limits still yields one entry.
  auto l2 = list_ok(exact, 2, 1);
  EXPECT_EQ(l2.entries.size(), 2u);
  EXPECT_FALSE(l2.truncated);
  auto l1 = list_ok(exact, 1, 1);
  EXPECT_EQ(l1.entries.size(), 1u);
  EXPECT_TRUE(l1.truncated);
  auto l0 = list_ok(exact, 0, 0);
  EXPECT_EQ(l0.entries.size(), 1u);
  EXPECT_TRUE(l0.truncated);
  auto l3 = list_ok(exact, 3, 1);
  EXPECT_FALSE(l3.truncated);

  // A blocked entry met after the list is full still marks it truncated.
  auto guarded = dir_.dir("guarded");
  dir_.file("guarded/sub/.env", "");
  auto lg = list_ok(guarded, 1, 2);
  EXPECT_EQ(names(lg, guarded), std::vector<std::string>{"sub"});
  EXPECT_TRUE(lg.truncated);
  auto lg2 = list_ok(guarded, 2, 2);
  EXPECT_EQ(names(lg2, guarded), std::vector<std::string>{"sub"});
  EXPECT_FALSE(lg2.truncated);

  auto many = dir_.dir("many");
  for (int i = 0; i < 1005; ++i) dir_.file("many/f" + std::to_string(i), "");
  // 1005 files listed against a request for 5000 stop at 1000 entries, so the listing keeps its
  // own cap whatever is asked.
  auto lm = list_ok(many, 5000, 1);
  EXPECT_EQ(lm.entries.size(), 1000u);
  EXPECT_TRUE(lm.truncated);
}

TEST_F(InspectTest, ListingWalksBreadthFirstToTheDepthWithoutFollowingLinks) {
  auto root = dir_.dir("tree");
  dir_.file("tree/top.txt", "top");
  dir_.file("tree/d1/mid.txt", "");
  dir_.file("tree/d1/d2/deep.txt", "");
  dir_.file("tree/a-b", "");
  dir_.file("elsewhere/hidden.txt", "");
  dir_.link("tree/linkdir", dir_.path("elsewhere"));
  dir_.file("tree/d1/.env", "");

  // The link to elsewhere is listed as an entry but never walked into. d1/.env stays out at every
  // depth.
  EXPECT_EQ(names(list_ok(root, 100, 1), root), (std::vector<std::string>{"a-b", "d1", "linkdir", "top.txt"}));
  // Sorted by path bytes: "d1/d2" < "d1/mid.txt"; "a-b" < "d1".
  auto two = list_ok(root, 100, 2);
  EXPECT_EQ(names(two, root), (std::vector<std::string>{"a-b", "d1", "d1/d2", "d1/mid.txt", "linkdir", "top.txt"}));
  EXPECT_EQ(names(list_ok(root, 100, 99), root),
            (std::vector<std::string>{"a-b", "d1", "d1/d2", "d1/d2/deep.txt", "d1/mid.txt", "linkdir", "top.txt"}));

  // The link entry describes the link itself, and file entries carry their own size.
  auto link_entry =
      std::find_if(two.entries.begin(), two.entries.end(), [](const auto& e) { return e.name == "linkdir"; });
  ASSERT_NE(link_entry, two.entries.end());
  EXPECT_EQ(link_entry->kind, FileKind::symlink);
  auto top = std::find_if(two.entries.begin(), two.entries.end(), [](const auto& e) { return e.name == "top.txt"; });
  EXPECT_EQ(top->size, 3u);
  EXPECT_EQ(two.path, root);
  EXPECT_FALSE(two.truncated);
}

// A directory large enough for its entries' status to be taken on several
// threads: every entry keeps its own kind and size, blocked names stay out,
// and the subdirectories met are walked in the next level.
TEST_F(InspectTest, LargeListingsKeepEachEntrysOwnFacts) {
  auto root = dir_.dir("large");
  std::vector<std::string> expected;
  // The 900 names fall into five classes of 180 each. There are directories with one inner file,
  // links back to large itself, blocked-* files the job blocks, and two classes of plain files.
  // That lists 720 top-level entries plus 180 inner files at depth 2, 900 in all, under the limit
  // of 1000. Walking a link would add entries, so the exact match shows no link is followed.
  for (int i = 0; i < 900; ++i) {
    const std::string name = fmt::format("e{:03}", i);
    switch (i % 5) {
      case 0:
        dir_.dir("large/" + name);
        dir_.file("large/" + name + "/inner", std::string(static_cast<size_t>(i % 11), 'y'));
        expected.push_back(name);
        expected.push_back(name + "/inner");
        break;
      case 1:
        dir_.link("large/" + name, dir_.path("large"));
        expected.push_back(name);
        break;
      case 2:
        dir_.file("large/blocked-" + name, "k");
        break;
      default:
        dir_.file("large/" + name, std::string(static_cast<size_t>(i % 13), 'x'));
        expected.push_back(name);
    }
  }
  job_.custom_blocked_paths = {"blocked-*"};
  auto check_facts = [&](const protocol::DirectoryListing& listing) {
    for (const auto& entry : listing.entries) {
      const std::string relative = entry.path.substr(root.size() + 1);
      // Every listed name, inner files included, starts with e and three digits. These give i, and
      // through it the kind and size its class must have.
      const int i = std::stoi(relative.substr(1, 3));
      if (relative.ends_with("/inner")) {
        EXPECT_EQ(entry.kind, FileKind::file) << relative;
        EXPECT_EQ(entry.size, static_cast<uint64_t>(i % 11)) << relative;
      } else if (i % 5 == 0) {
        EXPECT_EQ(entry.kind, FileKind::directory) << relative;
      } else if (i % 5 == 1) {
        EXPECT_EQ(entry.kind, FileKind::symlink) << relative;
      } else {
        EXPECT_EQ(entry.kind, FileKind::file) << relative;
        EXPECT_EQ(entry.size, static_cast<uint64_t>(i % 13)) << relative;
      }
      EXPECT_EQ(entry.name, relative.substr(relative.rfind('/') + 1)) << relative;
    }
  };
  auto listing = list_ok(root, 1000, 2);
  EXPECT_EQ(names(listing, root), expected);
  EXPECT_FALSE(listing.truncated);
  check_facts(listing);
  // Full before the directory ends, with blocked names met on the way: the
  // names after the room left are read on until the list is full.
  for (uint64_t limit : {1, 100, 719, 720, 721}) {
    auto part = list_ok(root, limit, 1);
    EXPECT_EQ(part.entries.size(), std::min<uint64_t>(limit, 720)) << limit;
    // At exactly 720 it depends on whether a blocked name is read after the last listed one.
    if (limit != 720) {
      EXPECT_EQ(part.truncated, limit < 720) << limit;
    }
    check_facts(part);
  }
}

TEST_F(InspectTest, ListingRefusals) {
  auto file = dir_.file("plain", "x");
  // Listing a plain file, a missing path or a name in custom_blocked_paths fails the whole call,
  // as an error or as a block.
  EXPECT_EQ(list(file, 10, 1, policy_, job_), JobResult::error("not a directory: " + file));
  auto missing = dir_.path("nothing");
  EXPECT_EQ(list(missing, 10, 1, policy_, job_),
            JobResult::error("path does not exist or cannot be resolved: " + missing));
  job_.custom_blocked_paths = {"secretdir"};
  auto blocked = dir_.dir("secretdir");
  EXPECT_EQ(list(blocked, 10, 1, policy_, job_), JobResult::blocked(SecurityBlockKind::protected_path));
}

}  // namespace
}  // namespace palix::files
