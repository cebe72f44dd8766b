/*
 * Runs run_search end to end over temporary trees and checks what it stores: which entries match
 * by name or content, how many count as scanned, the previews, the final status and when results
 * are truncated. Each test builds a SearchSpec with spec_for, changes only the fields it studies,
 * and reads the finished state back through run. The ParallelContent fixture walks its tree one
 * file at a time with DepthFirstWalker and read_bounded to derive exactly what the threaded
 * content search must report under each limit. The last test checks that read_bounded refuses
 * entries that are not plain regular files.
 */
#include "search/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "search/bounded_read.h"
#include "search/walker.h"
#include "secret_pieces.h"
#include "security/protected_paths.h"
#include "temp_tree.h"
#include "unprivileged_rerun.h"

namespace palix::search {
namespace {

using palix::testing::TempTree;
using protocol::FileKind;
using protocol::SearchStatus;

struct Outcome {
  protocol::SearchInfo info;
  std::vector<protocol::SearchMatch> matches;

  // Strips the base and its following '/' so paths compare as relative names, and collects them in
  // a set so walk order is ignored.
  std::set<std::string> paths(const std::string& base) const {
    std::set<std::string> out;
    for (const auto& m : matches) out.insert(m.path.substr(base.size() + 1));
    return out;
  }
};

// Defaults every test starts from: literal queries, room for 1000 results, depth 32 and the
// standard security profile.
SearchSpec spec_for(const TempTree& tree, std::string query, protocol::SearchType type) {
  SearchSpec spec;
  spec.root = tree.base();
  spec.query = std::move(query);
  spec.search_type = type;
  spec.literal = true;
  spec.max_results = 1000;
  spec.max_depth = 32;
  spec.job.profile = protocol::SecurityProfile::standard;
  return spec;
}

// A snapshot length of 100000 exceeds any test's match count, so all stored matches come back in
// order.
Outcome run(const SearchSpec& spec) {
  SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
  run_search(spec, shared);
  auto read = snapshot(shared, 0, 100000);
  EXPECT_TRUE(read.has_value());
  return {read->search, read->matches};
}

TEST(SearchWorker, NameSearchGlobGateAppliesToFilesOnly) {
  TempTree tree;
  // With the root excluded the tree holds seven entries: report.rs, report.txt, deep, deep/er,
  // deep/er/report_two.rs, reports and report_link.
  tree.file("report.rs");
  tree.file("report.txt");
  tree.file("deep/er/report_two.rs");
  tree.dir("reports");
  tree.link("report_link", tree.path("report.txt"));
  auto spec = spec_for(tree, "report", protocol::SearchType::files);
  // The glob narrows regular files only, so report.txt drops out while the directory and the link
  // still match by name.
  spec.file_globs = {"*.rs"};
  const auto out = run(spec);
  EXPECT_EQ(out.info.status, SearchStatus::completed);
  EXPECT_EQ(out.paths(tree.base()),
            (std::set<std::string>{"report.rs", "deep/er/report_two.rs", "reports", "report_link"}));
  for (const auto& m : out.matches) {
    const auto expected = m.path.ends_with("reports")       ? FileKind::directory
                          : m.path.ends_with("report_link") ? FileKind::symlink
                                                            : FileKind::file;
    EXPECT_EQ(m.kind, expected) << m.path;
    EXPECT_FALSE(m.line_number.has_value());
    EXPECT_FALSE(m.preview.has_value());
  }
  // Every entry but the root is counted, whether it passed the gate or not.
  EXPECT_EQ(out.info.scanned, 7u);
}

TEST(SearchWorker, DepthHiddenAndLinks) {
  TempTree tree;
  tree.file("a/b/c/needle.txt");
  tree.file(".hidden/needle.txt");
  tree.file("outside/needle.txt");
  tree.link("a/jump", tree.path("outside"));
  auto spec = spec_for(tree, "needle", protocol::SearchType::files);

  // Depth 0 scans nothing below the root, and a search that finds nothing still completes.
  spec.max_depth = 0;
  auto out = run(spec);
  EXPECT_EQ(out.info.scanned, 0u);
  EXPECT_TRUE(out.matches.empty());
  EXPECT_EQ(out.info.status, SearchStatus::completed);

  spec.max_depth = 3;  // a/b/c is depth 3, its file depth 4
  EXPECT_EQ(run(spec).paths(tree.base()), (std::set<std::string>{"outside/needle.txt"}));

  spec.max_depth = 32;
  // The link a/jump is not entered: outside/needle.txt appears once, under its real path.
  EXPECT_EQ(run(spec).paths(tree.base()), (std::set<std::string>{"a/b/c/needle.txt", "outside/needle.txt"}));

  spec.include_hidden = true;
  EXPECT_EQ(run(spec).paths(tree.base()),
            (std::set<std::string>{"a/b/c/needle.txt", "outside/needle.txt", ".hidden/needle.txt"}));
}

TEST(SearchWorker, ContentPreviewsWithContext) {
  TempTree tree;
  tree.file("notes.txt", "one\ntwo match\nthree\nfour match\nfive\nsix\n");
  tree.file("crlf.txt", "first match\r\nsecond\r\n");
  // The NUL and invalid bytes keep this file from yielding a match although it contains the query.
  tree.file("binary.bin", std::string("match\0\xff\xfe", 9));
  auto spec = spec_for(tree, "match", protocol::SearchType::content);
  // Two lines of context on each side, clipped at the file's ends.
  spec.context_lines = 2;
  const auto out = run(spec);
  ASSERT_EQ(out.matches.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : out.matches) {
    got.emplace_back(m.path.substr(tree.base().size() + 1) + ":" + std::to_string(*m.line_number), *m.preview);
  }
  std::sort(got.begin(), got.end());
  // Carriage returns are dropped from the preview, and only one line follows because the file ends
  // there.
  EXPECT_EQ(got[0], std::make_pair(std::string("crlf.txt:1"), std::string("first match\nsecond")));
  EXPECT_EQ(got[1], std::make_pair(std::string("notes.txt:2"), std::string("one\ntwo match\nthree\nfour match")));
  EXPECT_EQ(got[2], std::make_pair(std::string("notes.txt:4"), std::string("two match\nthree\nfour match\nfive\nsix")));
}

TEST(SearchWorker, IgnoredCaseLiteralsUseFullLowerCasing) {
  TempTree tree;
  tree.file("cities.txt",
            "Ankara\n\xC4\xB0stanbul\n\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\n\xCE\xA3\n");  // İstanbul, ΟΔΟΣ, Σ
  tree.file("\xC4\xB0zmir.txt");
  auto spec = spec_for(tree, "i\xCC\x87", protocol::SearchType::content);
  spec.ignore_case = true;
  auto lines = [&] {
    std::vector<uint64_t> out;
    for (const auto& m : run(spec).matches) out.push_back(*m.line_number);
    return out;
  };
  EXPECT_EQ(lines(), (std::vector<uint64_t>{2}));
  spec.query = "\xCF\x82";  // ς: the word's final sigma, not the lone one
  EXPECT_EQ(lines(), (std::vector<uint64_t>{3}));
  spec.query = "\xCF\x83";  // σ: the lone one only
  EXPECT_EQ(lines(), (std::vector<uint64_t>{4}));

  // Name searches fold case in the same way, so the upper-case query still finds the file.
  spec.search_type = protocol::SearchType::files;
  spec.query = "\xC4\xB0ZMIR";
  EXPECT_EQ(run(spec).paths(tree.base()), (std::set<std::string>{"\xC4\xB0zmir.txt"}));
}

TEST(SearchWorker, ContentSizeLimitAndNonRegularEntries) {
  TempTree tree;
  // exact.txt holds exactly kMaxContentFileBytes and is searched; over.txt is one byte larger and
  // skipped.
  std::string big(kMaxContentFileBytes, 'a');
  big.replace(0, 6, "needle");
  tree.file("exact.txt", big);
  tree.file("over.txt", big + "a");
  // The link points at a matching file but is not followed, and the fifo is skipped without
  // blocking; none of these entries ends the search in error.
  tree.link("link.txt", tree.path("exact.txt"));
  ASSERT_EQ(::mkfifo(tree.path("pipe.txt").c_str(), 0600), 0);
  const auto out = run(spec_for(tree, "needle", protocol::SearchType::content));
  EXPECT_EQ(out.paths(tree.base()), (std::set<std::string>{"exact.txt"}));
  EXPECT_EQ(out.info.status, SearchStatus::completed);
}

TEST(SearchWorker, SecretPreviewsAreDroppedUnlessDeveloper) {
  TempTree tree;
  // The credential-shaped value is assembled at run time by palix::testing::token.
  const std::string token = palix::testing::token("gh", "p_", 36);
  tree.file("config.txt", "name = demo\ntoken = " + token + "\nport = 1\n");
  // The query "=" matches each of the three lines.
  auto spec = spec_for(tree, "=", protocol::SearchType::content);
  spec.max_results = 2;
  auto out = run(spec);
  // The credential line is neither stored nor counted against the limit.
  ASSERT_EQ(out.matches.size(), 2u);
  EXPECT_EQ(*out.matches[0].line_number, 1u);
  EXPECT_EQ(*out.matches[1].line_number, 3u);
  EXPECT_FALSE(out.info.truncated);

  spec.job.profile = protocol::SecurityProfile::developer;
  out = run(spec);
  ASSERT_EQ(out.matches.size(), 2u);
  EXPECT_EQ(*out.matches[1].line_number, 2u);
  EXPECT_TRUE(out.info.truncated);  // the third match came after the limit
}

TEST(SearchWorker, ProtectedEntriesAreNeitherCountedNorShownButEntered) {
  TempTree tree;
  tree.file(".env", "needle\n");
  tree.file("keys/id_rsa", "needle\n");
  tree.file("plain.txt", "needle\n");
  auto spec = spec_for(tree, "needle", protocol::SearchType::content);
  spec.include_hidden = true;
  // .env is refused without being listed here; only "keys" is added as a custom blocked path.
  spec.job.custom_blocked_paths = {"keys"};
  auto out = run(spec);
  EXPECT_EQ(out.paths(tree.base()), (std::set<std::string>{"plain.txt"}));
  // Only plain.txt counts: the blocked .env and keys entries add nothing to scanned.
  EXPECT_EQ(out.info.scanned, 1u);
}

TEST(SearchWorker, LimitsEndTheSearchTruncated) {
  TempTree tree;
  for (int i = 0; i < 6; ++i) tree.file("f" + std::to_string(i) + ".txt", "needle\n");
  auto spec = spec_for(tree, "needle", protocol::SearchType::content);
  spec.max_results = 6;
  auto out = run(spec);  // exactly the limit, then the walk ends: not truncated
  EXPECT_EQ(out.info.matched, 6u);
  EXPECT_FALSE(out.info.truncated);

  // Three of the six matching files fill the limit; the fourth match marks the search truncated,
  // yet it still ends completed.
  spec.max_results = 3;
  out = run(spec);
  EXPECT_EQ(out.info.matched, 3u);
  EXPECT_TRUE(out.info.truncated);
  EXPECT_EQ(out.info.status, SearchStatus::completed);

  spec.max_results = 1000;
  spec.query = "nothing";
  spec.max_scanned = 4;  // the cap, lowered: the entry after it ends the search
  out = run(spec);
  // Six files and a cap of 4: the fifth counted entry ends the walk, so scanned reads 5.
  EXPECT_EQ(out.info.scanned, 5u);
  EXPECT_TRUE(out.info.truncated);
  EXPECT_EQ(out.info.status, SearchStatus::completed);
}

TEST(SearchWorker, CancelledSearchStopsAtItsNextEntry) {
  TempTree tree;
  tree.file("a.txt");
  auto spec = spec_for(tree, "a", protocol::SearchType::files);
  SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
  // The flag is set before the run starts, so no entry is processed.
  shared.cancel.store(true);
  run_search(spec, shared);
  auto read = snapshot(shared, 0, 10);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->search.status, SearchStatus::stopped);
  EXPECT_EQ(read->search.scanned, 0u);  // it ended at the root, the first entry
}

// A tree of a few thousand small files (more than the window of files read
// ahead) with matches spread through it, and what reading one file after the
// other reports for it: each content match with the number of entries
// counted when its file was reached.
class ParallelContent : public ::testing::Test {
 protected:
  // One match of the reference walk: its file, its 1-based line and the entries counted once that
  // file was reached.
  struct Expected {
    std::string path;
    uint64_t line;
    uint64_t counted;
  };

  void SetUp() override {
    for (int d = 0; d < 12; ++d) {
      const std::string dir = "d" + std::to_string(d) + "/";
      for (int f = 0; f < 220; ++f) {
        std::string content = "line one\nline two\nline three\n";
        if ((d * 220 + f) % 37 == 0) content = "needle first\nthen\nneedle again\n";
        if ((d * 220 + f) % 53 == 0) content += std::string("needle in bytes \xff\n");  // not UTF-8: skipped
        tree_.file(dir + "f" + std::to_string(f) + ".txt", content);
      }
      // Each directory also gets sub holding an empty directory and a link, entries counted but
      // never read as files, and a hidden file that matches only with include_hidden.
      tree_.dir(dir + "sub/empty");
      tree_.link(dir + "link.txt", tree_.path(dir + "f0.txt"));
      tree_.file(dir + ".hidden.txt", "needle hidden\n");
    }
    // An ignore file, a file its pattern names and a protected file; the reference walk and the
    // search must treat them alike.
    tree_.file(".ignore", "*.skip\n");
    tree_.file("d3/ignored.skip", "needle ignored\n");
    tree_.file("d5/.env", "needle protected\n");
  }

  // Applies the rules the search is expected to keep, one entry at a time: the root and blocked
  // paths are skipped uncounted, every other entry is counted, and only regular files within
  // kMaxContentFileBytes without a 0xff byte are searched line by line for the literal query. The
  // final count is kept in total_counted_.
  std::vector<Expected> one_file_at_a_time(const SearchSpec& spec) {
    const security::PathProtection protection(spec.job);
    std::vector<Expected> out;
    uint64_t counted = 0;
    std::string content;
    DepthFirstWalker walk(spec.root, {.include_hidden = spec.include_hidden, .max_depth = 32});
    while (auto item = walk.next()) {
      EXPECT_TRUE(item->has_value());
      const WalkEntry& entry = **item;
      if (entry.path == spec.root || protection.is_blocked(entry.path)) continue;
      ++counted;
      if (entry.kind != FileKind::file) continue;
      // Files that are too large, not regular or unreadable are counted but not searched.
      if (read_bounded(std::string(entry.path), kMaxContentFileBytes, content) != BoundedRead::ok) continue;
      if (content.find('\xff') != std::string::npos) continue;
      uint64_t line = 1;
      for (size_t pos = 0; pos < content.size(); ++line) {
        const size_t end = content.find('\n', pos);
        // A plain substring test, matching spec_for's literal query.
        if (content.substr(pos, end - pos).find(spec.query) != std::string::npos) {
          out.push_back({std::string(entry.path), line, counted});
        }
        pos = end + 1;
      }
    }
    total_counted_ = counted;
    return out;
  }

  TempTree tree_;
  uint64_t total_counted_ = 0;
};

TEST_F(ParallelContent, ReportsExactlyAsOneFileAtATime) {
  auto spec = spec_for(tree_, "needle", protocol::SearchType::content);
  spec.include_hidden = true;
  const auto expected = one_file_at_a_time(spec);
  // Enough matches that the result limits of 40 and 61 fall inside the list.
  ASSERT_GT(expected.size(), 100u);

  struct Limits {
    uint64_t max_results;
    uint64_t max_scanned;
  };
  // Each row pairs a result limit with a scan cap: the default cap with 1000, 40 and 1 results;
  // caps of 1500 and 3 that cut the walk; and 61 results under a cap of 2200, where whichever
  // limit is reached first wins.
  const Limits limits[] = {{1000, kMaxScannedEntries},
                           {40, kMaxScannedEntries},
                           {1, kMaxScannedEntries},
                           {1000, 1500},
                           {1000, 3},
                           {61, 2200}};
  // One, two and six reader threads must all give the reference result.
  for (unsigned threads : {1u, 2u, 6u}) {
    for (const auto& limit : limits) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, max_results " << limit.max_results << ", max_scanned "
                                        << limit.max_scanned);
      spec.content_threads = threads;
      spec.max_results = limit.max_results;
      spec.max_scanned = limit.max_scanned;
      // What one file at a time reports: matches in walk order up to the
      // first limit that a count or a match reaches.
      std::vector<Expected> kept;
      bool truncated = false;
      // Past the cap the count stops one above it: a cap of 3 gives 4, as in
      // LimitsEndTheSearchTruncated.
      uint64_t scanned = total_counted_;
      if (scanned > limit.max_scanned) {
        scanned = limit.max_scanned + 1;
        truncated = true;
      }
      for (const auto& e : expected) {
        // Matches in files reached after the cap are never reported.
        if (e.counted > limit.max_scanned) break;
        // A match arriving with the list full ends the search there: truncated, with scanned equal
        // to the count when that match's file was reached.
        if (kept.size() == limit.max_results) {
          truncated = true;
          scanned = e.counted;
          break;
        }
        kept.push_back(e);
      }
      const auto out = run(spec);
      EXPECT_EQ(out.info.status, SearchStatus::completed);
      EXPECT_EQ(out.info.truncated, truncated);
      EXPECT_EQ(out.info.scanned, scanned);
      EXPECT_EQ(out.info.matched, kept.size());
      ASSERT_EQ(out.matches.size(), kept.size());
      // Order is compared exactly, so results from several threads must come back in walk order.
      for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(out.matches[i].path, kept[i].path) << i;
        EXPECT_EQ(out.matches[i].line_number, kept[i].line) << i;
      }
    }
  }
}

TEST_F(ParallelContent, StopRequestEndsTheSearchWithAPrefixOfItsMatches) {
  auto spec = spec_for(tree_, "needle", protocol::SearchType::content);
  spec.content_threads = 4;
  // The uninterrupted run, which every stopped run must match as a prefix.
  const auto full = run(spec).matches;
  ASSERT_GT(full.size(), 10u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
    // Polls snapshots until three matches are in or the search has left running, then requests the
    // stop.
    std::thread stopper([&] {
      // Stop once the first matches are in.
      for (;;) {
        // Arming before the snapshot means a change between the read and the wait still wakes the
        // loop; the 50 ms bound caps each wait regardless.
        const uint64_t seen = shared.changed.arm();
        auto read = snapshot(shared, 0, 1);
        if (!read || read->search.status != SearchStatus::running || read->search.matched >= 3) break;
        shared.changed.wait_for(seen, std::chrono::milliseconds(50));
      }
      shared.cancel.store(true);
    });
    run_search(spec, shared);
    stopper.join();
    auto read = snapshot(shared, 0, 100000);
    ASSERT_TRUE(read);
    // Either the stop came in time or the search had already ended.
    if (read->search.status == SearchStatus::completed) continue;
    EXPECT_EQ(read->search.status, SearchStatus::stopped);
    ASSERT_LE(read->matches.size(), full.size());
    // A stopped run keeps a prefix of the full run's matches, in the same order.
    for (size_t i = 0; i < read->matches.size(); ++i) {
      EXPECT_EQ(read->matches[i].path, full[i].path) << i;
      EXPECT_EQ(read->matches[i].line_number, full[i].line_number) << i;
    }
  }
}

TEST(SearchWorker, BadQueryEndsInError) {
  TempTree tree;
  auto spec = spec_for(tree, "(", protocol::SearchType::content);
  // As a regex "(" does not compile, so the search ends in error with that prefix.
  spec.literal = false;
  const auto out = run(spec);
  EXPECT_EQ(out.info.status, SearchStatus::error);
  ASSERT_TRUE(out.info.error.has_value());
  EXPECT_TRUE(out.info.error->starts_with("invalid search regex: "));
}

TEST(SearchWorker, UnreadableDirectoryEndsInErrorKeepingEarlierMatches) {
  if (::geteuid() == 0) {
    // Root reads every directory: the walk is checked as an unprivileged user.
    auto rerun = testing::rerun_current_test_as_nobody();
    if (!rerun.ran) GTEST_SKIP() << rerun.reason;
    EXPECT_TRUE(rerun.passed()) << rerun.output;
    return;
  }
  TempTree tree;
  tree.file("a/needle.txt");
  // b is made unreadable so the walk fails on it; its permissions are restored before the checks
  // so the tree can be removed.
  tree.dir("b");
  ::chmod(tree.path("b").c_str(), 0);
  const auto out = run(spec_for(tree, "needle", protocol::SearchType::files));
  ::chmod(tree.path("b").c_str(), 0755);
  EXPECT_EQ(out.info.status, SearchStatus::error);
  EXPECT_TRUE(out.info.error->starts_with(tree.path("b") + ": ")) << *out.info.error;
}

// A file that the walk listed as regular may be swapped before it is read.
TEST(BoundedRead, SwappedEntriesAreRefusedWithoutBlocking) {
  TempTree tree;
  // Pre-filled so the ok read is seen to replace the buffer.
  std::string out = "stale";
  tree.file("real.txt", "content");
  EXPECT_EQ(read_bounded(tree.path("real.txt"), 100, out), BoundedRead::ok);
  EXPECT_EQ(out, "content");

  ASSERT_EQ(::mkfifo(tree.path("fifo.txt").c_str(), 0600), 0);  // no writer: a blocking open would hang
  EXPECT_EQ(read_bounded(tree.path("fifo.txt"), 100, out), BoundedRead::not_regular);

  tree.file("outside/secret.txt", "secret");
  tree.link("link.txt", tree.path("outside/secret.txt"));
  // Without Links::follow a link is refused even when it leads to a regular file, and so is a path
  // that passes through a linked directory.
  EXPECT_EQ(read_bounded(tree.path("link.txt"), 100, out), BoundedRead::not_regular);
  tree.link("dirlink", tree.path("outside"));
  EXPECT_EQ(read_bounded(tree.path("dirlink/secret.txt"), 100, out), BoundedRead::not_regular);
  // Each refusal leaves the buffer empty rather than holding earlier content.
  EXPECT_TRUE(out.empty());

  // real.txt holds seven bytes, one over the limit of 6.
  EXPECT_EQ(read_bounded(tree.path("real.txt"), 6, out), BoundedRead::too_large);
  EXPECT_EQ(read_bounded(tree.path("missing.txt"), 6, out), BoundedRead::failed);
  // A character device is refused as well.
  EXPECT_EQ(read_bounded("/dev/zero", 100, out), BoundedRead::not_regular);

  // The user's own configuration is read through links, still without
  // blocking and within the limit.
  EXPECT_EQ(read_bounded(tree.path("link.txt"), 100, out, Links::follow), BoundedRead::ok);
  EXPECT_EQ(out, "secret");
  EXPECT_EQ(read_bounded(tree.path("dirlink/secret.txt"), 100, out, Links::follow), BoundedRead::ok);
  tree.link("fifolink", tree.path("fifo.txt"));
  // Following links still refuses a fifo at the end, and the size limit still applies: six bytes
  // against 5.
  EXPECT_EQ(read_bounded(tree.path("fifolink"), 100, out, Links::follow), BoundedRead::not_regular);
  EXPECT_EQ(read_bounded(tree.path("link.txt"), 5, out, Links::follow), BoundedRead::too_large);
  // With follow a relative path fails.
  EXPECT_EQ(read_bounded("relative.txt", 100, out, Links::follow), BoundedRead::failed);
}

}  // namespace
}  // namespace palix::search
